// zarl serve stands in for a subsystem: a server of the library that answers every
// request by running a shell command, or with the content of a file.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include <zarl/core/Answer.h>
#include <zarl/core/Message.h>
#include <zarl/core/RequestServer.h>
#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLResponse.h>
#include <zarl/util/Exception.h>

#include "CommandRunner.h"
#include "Commands.h"
#include "Output.h"
#include "StopSignals.h"

namespace zarl::tool {

namespace {

constexpr std::size_t kDefaultMaxOutput = std::size_t{1} << 20;
// Far below what a 32-bit size_t holds, and what one answer should ever be.
constexpr std::size_t kMostMaxOutput = std::size_t{1} << 30;
constexpr int kMostWorkers = 1024;

struct ServeOptions {
    std::string socket;
    std::string command;    // --exec
    std::string replyFile;  // --reply-file
    unsigned mode = core::ServerOptions{}.mode;
    int workers = core::ServerOptions{}.workers;
    std::size_t count = 0;  // 0: no limit
    double handlerTimeout = 10;
    std::size_t maxOutput = kDefaultMaxOutput;
};

// Permission bits in octal: at most 0777.
CLI::Validator OctalMode() {
    return {[](std::string& text) -> std::string {
                unsigned value = 0;
                const char* end = text.data() + text.size();
                const auto [stop, error] = std::from_chars(text.data(), end, value, 8);
                if (error == std::errc() && stop == end && value <= 0777) {
                    return "";
                }
                return "expected permission bits in octal, at most 0777, not " + text;
            },
            ""};
}

// Why `text` would not reach a requester intact, or "" when it would: the builder
// refuses one of its values, or the text it builds does not parse (content that is not
// well-formed XML, bytes that are not UTF-8).
template <typename Build>
std::string Unsendable(const Build& build) {
    try {
        core::ParseMessage(build().str());
        return "";
    } catch (const util::Exception& e) {
        return e.what();
    }
}

std::string UnsendableContent(const std::string& content) {
    return Unsendable(
        [&] { return core::ZARLResponse("", "", "", "", "", "", "ok", "", content); });
}

// The reason a failed response gives for a command that failed: the first line of
// its standard error when there is one that a response can carry (control characters
// become spaces), else its exit status.
std::string Reason(const CommandResult& result) {
    std::string line = result.errorLine;
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            c = ' ';
        }
    }
    if (line.find_first_not_of(" \t") != std::string::npos && Unsendable([&] {
                                                                  return core::ZARLFailedResponse(
                                                                      "", "", "", "", "", "", line);
                                                              }).empty()) {
        return line;
    }
    return "exit status " + std::to_string(result.status);
}

// Answers one request with what the command did.
void AnswerWith(core::Answer& answer, const CommandResult& result, const ServeOptions& options) {
    switch (result.end) {
        case CommandResult::End::kExited:
            if (result.status != 0) {
                answer.Fail(Reason(result));
            } else if (const std::string why = UnsendableContent(result.output); !why.empty()) {
                answer.Fail("the command's output cannot be the response's content: " + why);
            } else {
                answer.Respond("ok", "", result.output);
            }
            return;
        case CommandResult::End::kSignalled:
            answer.Fail("the command was ended by signal " + std::to_string(result.status));
            return;
        case CommandResult::End::kTimedOut: {
            char seconds[32];
            (void)std::snprintf(seconds, sizeof seconds, "%g", options.handlerTimeout);
            answer.Fail(std::string("the command did not end within ") + seconds +
                        " s and was killed");
            return;
        }
        case CommandResult::End::kOutputTooLarge:
            answer.Fail("the command wrote more than " + std::to_string(options.maxOutput) +
                        " bytes to standard output and was killed");
            return;
        case CommandResult::End::kStopped:
            answer.Fail("zarl serve is stopping; the command was killed");
            return;
    }
}

// Runs the command for one request: its attributes in the environment, its content on
// standard input.
void RunFor(core::Answer& answer, const CommandRunner& runner, const ServeOptions& options) {
    const core::Message& request = answer.GetRequest();
    const auto value = [&](const char* name) {
        const std::string* found = request.Find(name);
        return found != nullptr ? *found : std::string();
    };
    CommandResult result;
    try {
        result = runner.Run({{"ZARL_SUBSYSTEM", value("Subsystem")},
                             {"ZARL_REQUEST_NAME", value("RequestName")},
                             {"ZARL_REQUESTER", value("Requester")},
                             {"ZARL_SEQUENCE", value("SequenceNumber")},
                             {"ZARL_MOUNT_POINT", value("MountPoint")},
                             {"ZARL_PATH", value("Path")}},
                            request.GetContent());
    } catch (const Failure& e) {
        answer.Fail(e.what());
        return;
    }
    AnswerWith(answer, result, options);
}

// The --reply-file content, read once and checked before anything is served.
std::string ReadReply(const ServeOptions& options) {
    if (options.replyFile.empty()) {
        throw Failure("--reply-file: the file name is empty");
    }
    ContentOptions file;
    file.file = options.replyFile;
    std::string reply = ReadContent(file, options.maxOutput + 1);
    if (reply.size() > options.maxOutput) {
        throw Failure("--reply-file " + options.replyFile + " holds more than " +
                      std::to_string(options.maxOutput) + " bytes (see --max-output)");
    }
    if (const std::string why = UnsendableContent(reply); !why.empty()) {
        throw Failure("--reply-file " + options.replyFile +
                      " cannot be the content of a response: " + why);
    }
    return reply;
}

// Readable once the last of --count answers was given.
class Signal {
  public:
    Signal() {
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int error = errno;
            throw Failure(util::ErrnoMessage("cannot make a pipe", error));
        }
    }
    ~Signal() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void Raise() noexcept { (void)!::write(ends[1], "", 1); }
    int GetDescriptor() const noexcept { return ends[0]; }

  private:
    int ends[2] = {-1, -1};
};

// `exec`: --exec was given, else --reply-file.
int RunServe(const ServeOptions& options, bool exec) {
    std::optional<std::string> reply;
    std::optional<CommandRunner> runner;
    if (exec) {
        runner.emplace(options.command, options.maxOutput, ToMilliseconds(options.handlerTimeout));
    } else {
        reply = ReadReply(options);
    }
    // With --count N, the first N requests are served; one that comes after them, while
    // the server is ending, gets a failed response saying so.
    std::atomic<std::size_t> taken{0}, answered{0};
    Signal countReached;

    core::ServerOptions settings;
    settings.mode = options.mode;
    settings.workers = options.workers;
    // Room for one answer of the largest output beside what else waits on a connection.
    settings.maxUnsentBytes += options.maxOutput;
    core::RequestServer server(options.socket, settings);
    server.HandleOthers([&](core::Answer& answer) {
        if (options.count != 0 && ++taken > options.count) {
            answer.Fail("zarl serve is ending: it answers " + std::to_string(options.count) +
                        " requests");
            return;
        }
        if (reply) {
            answer.Respond("ok", "", *reply);
        } else {
            RunFor(answer, *runner, options);
        }
        if (options.count != 0 && ++answered == options.count) {
            countReached.Raise();
        }
    });

    const StopSignals stop;
    try {
        server.Start();
    } catch (const util::Exception& e) {
        throw Failure("cannot serve on " + options.socket + ": " + e.what());
    }
    // Tells a script that requests sent from now on are answered.
    PrintError("serving on " + options.socket);
    pollfd entries[2] = {{stop.GetDescriptor(), POLLIN, 0},
                         {countReached.GetDescriptor(), POLLIN, 0}};
    while (::poll(entries, 2, -1) <= 0) {
    }
    if (runner) {
        runner->Stop();
    }
    server.Stop();
    return 0;
}

}  // namespace

Command AddServeCommand(CLI::App& app) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* command =
        app.add_subcommand("serve", "Answer the requests sent to a Unix socket, as a subsystem");
    command->add_option("--socket", options->socket, "The Unix socket to make and serve on")
        ->type_name("PATH")
        ->required();
    // Exactly one of the two says how requests are answered.
    CLI::Option_group* answers = command->add_option_group("answers", "How requests are answered");
    auto* exec = answers->add_option("--exec", options->command,
                                     "Answer each request by running COMMAND with /bin/sh -c");
    exec->type_name("COMMAND");
    answers
        ->add_option("--reply-file", options->replyFile,
                     "Answer every request with a response whose content is FILE's (read "
                     "once, at the start; '-' for standard input)")
        ->type_name("FILE");
    answers->require_option(1);
    command
        ->add_option_function<std::string>(
            "--mode",
            [options](const std::string& text) {
                options->mode = static_cast<unsigned>(std::stoul(text, nullptr, 8));
            },
            "Permission bits of the socket file, in octal (default 0660)")
        ->type_name("OCTAL")
        ->check(OctalMode());
    command->add_option("--workers", options->workers, "Requests answered at once")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1, kMostWorkers));
    command->add_option("--count", options->count, "End after N answers")
        ->type_name("N")
        ->check(PositiveCount());
    command
        ->add_option("--handler-timeout", options->handlerTimeout,
                     "Kill a command still running after SECONDS")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(PositiveSeconds());
    command
        ->add_option("--max-output", options->maxOutput,
                     "Kill a command that writes more than BYTES to standard output")
        ->type_name("BYTES")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, kMostMaxOutput));
    command->footer(
        "With --exec, each request runs COMMAND in a process group of its own, with\n"
        "ZARL_SUBSYSTEM, ZARL_REQUEST_NAME, ZARL_REQUESTER, ZARL_SEQUENCE, ZARL_MOUNT_POINT\n"
        "and ZARL_PATH in its environment and the request's content on standard input.\n"
        "Exit status 0 answers with a response, Status \"ok\", whose content is what it\n"
        "wrote to standard output; another status answers with a failed response whose\n"
        "message is the first line of its standard error (or \"exit status N\"). A command\n"
        "still running after --handler-timeout, or writing more than --max-output bytes,\n"
        "is killed with its process group; output that is not well-formed element content\n"
        "(a NUL byte, say) cannot be sent: each gets a failed response, and the server\n"
        "goes on.\n"
        "Prints \"zarl: serving on PATH\" on standard error once it accepts connections.\n"
        "SIGINT or SIGTERM end it: running commands are killed, the socket file is removed,\n"
        "and the exit status is 0.\n"
        "Example:\n"
        "  zarl serve --socket /tmp/volume.socket \\\n"
        "      --exec 'printf \"<Mounted Path=\\\"%s\\\"/>\" \"$ZARL_PATH\"'");
    return {command, [options, exec] { return RunServe(*options, exec->count() != 0); }};
}

}  // namespace zarl::tool
