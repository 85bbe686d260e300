#include "CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <zarl/util/Deadline.h>
#include <zarl/util/Exception.h>

#include "Commands.h"

namespace zarl::tool {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when the object ends.
class Descriptor {
  public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }
    void Close() noexcept {
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
    }
    int fd = -1;
};

// A pipe, both ends close-on-exec.
struct Pipe {
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            const int error = errno;
            throw Failure(util::ErrnoMessage("cannot make a pipe for the command", error));
        }
        read.fd = ends[0];
        write.fd = ends[1];
    }
    Descriptor read, write;
};

void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        throw Failure(util::ErrnoMessage("cannot make the command's pipe non-blocking", error));
    }
}

// The started command: killed with its process group and reaped, unless reaped already,
// when the object ends, so no way out of Run leaves a process behind.
class Child {
  public:
    explicit Child(pid_t pid) : pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped) {
            Kill();
        }
    }

    // True once it has ended (and was reaped), with its wait status in `status`.
    bool Ended(int& status) {
        for (;;) {
            const pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                reaped = true;
                return true;
            }
            if (got == 0 || errno != EINTR) {
                return false;
            }
        }
    }

    // Kills the whole process group, then waits for the command. The group still has
    // its leader, which is not reaped yet, so its number is not anyone else's.
    void Kill() noexcept {
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        reaped = true;
    }

  private:
    const pid_t pid;
    bool reaped = false;
};

// The environment of this process, with `variables` in place of any of the same name.
std::vector<std::string> Environment(
    const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::none_of(variables.begin(), variables.end(),
                         [&](const auto& variable) { return variable.first == name; })) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : variables) {
        entries.push_back(name);
        entries.back().append(1, '=').append(value);
    }
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn's settings, released when the object ends.
class SpawnSettings {
  public:
    SpawnSettings(int input, int output, int error, const sigset_t& mask, bool defaultPipe) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        int failed = posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
        failed = failed != 0 ? failed
                             : posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        failed =
            failed != 0 ? failed : posix_spawn_file_actions_adddup2(&actions, error, STDERR_FILENO);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGCHLD);
        if (defaultPipe) {
            sigaddset(&defaults, SIGPIPE);
        }
        // A process group of its own, so that a kill reaches whatever it started.
        failed = failed != 0 ? failed : posix_spawnattr_setpgroup(&attributes, 0);
        failed = failed != 0 ? failed : posix_spawnattr_setsigmask(&attributes, &mask);
        failed = failed != 0 ? failed : posix_spawnattr_setsigdefault(&attributes, &defaults);
        failed = failed != 0 ? failed
                             : posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP |
                                                                         POSIX_SPAWN_SETSIGMASK |
                                                                         POSIX_SPAWN_SETSIGDEF);
        if (failed != 0) {
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
            throw Failure(util::ErrnoMessage("cannot set up the command", failed));
        }
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
};

// Reads once from `fd` (which does not block) into `text`, keeping at most `keep` bytes
// in all and dropping the rest; false at the end of the stream or on an error. Once per
// wake-up, so a command that writes without pause cannot keep the reader here.
bool ReadSome(int fd, std::string& text, std::size_t keep) {
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        const std::size_t room = keep - std::min(keep, text.size());
        text.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        return true;
    }
    return got < 0 && (errno == EAGAIN || errno == EINTR);
}

}  // namespace

CommandRunner::CommandRunner(std::string command, std::size_t maxOutput,
                             std::chrono::milliseconds timeout)
    : command(std::move(command)), maxOutput(maxOutput), timeout(timeout) {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        throw Failure(util::ErrnoMessage("cannot make a pipe for stopping commands", error));
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &childMask);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    (void)::sigaction(SIGPIPE, &action, &previousPipeAction);
    action.sa_handler = SIG_DFL;
    (void)::sigaction(SIGCHLD, &action, &previousChildAction);
}

CommandRunner::~CommandRunner() {
    (void)::sigaction(SIGPIPE, &previousPipeAction, nullptr);
    (void)::sigaction(SIGCHLD, &previousChildAction, nullptr);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

void CommandRunner::Stop() noexcept {
    // Once is enough: the byte is never read, so the pipe stays readable.
    const ssize_t written = ::write(stopPipe[1], "", 1);
    (void)written;
}

CommandResult CommandRunner::Run(const std::vector<std::pair<std::string, std::string>>& variables,
                                 const std::string& input) const {
    CommandResult result;
    pollfd stop{stopPipe[0], POLLIN, 0};
    if (::poll(&stop, 1, 0) > 0) {
        result.end = CommandResult::End::kStopped;
        return result;
    }
    Pipe in, out, err;
    SetNonBlocking(in.write.fd);
    SetNonBlocking(out.read.fd);
    SetNonBlocking(err.read.fd);
    std::vector<std::string> environment = Environment(variables);
    std::vector<char*> envp = Pointers(environment);
    std::vector<std::string> arguments = {"sh", "-c", command};
    std::vector<char*> argv = Pointers(arguments);
    pid_t pid = 0;
    {
        const SpawnSettings settings(in.read.fd, out.write.fd, err.write.fd, childMask,
                                     previousPipeAction.sa_handler != SIG_IGN);
        const int failed = posix_spawn(&pid, "/bin/sh", &settings.actions, &settings.attributes,
                                       argv.data(), envp.data());
        if (failed != 0) {
            throw Failure(util::ErrnoMessage("cannot start /bin/sh for the command", failed));
        }
    }
    Child child(pid);
    // Only the command holds these ends now, so its end of each stream is seen.
    in.read.Close();
    out.write.Close();
    err.write.Close();
    if (input.empty()) {
        in.write.Close();
    }

    const Clock::time_point deadline = util::DeadlineAfter(timeout);
    std::size_t written = 0;
    std::string errors;
    const auto end = [&](CommandResult::End how) {
        child.Kill();
        result.end = how;
        return result;
    };
    while (out.read.fd != -1 || err.read.fd != -1) {
        pollfd entries[4] = {{stopPipe[0], POLLIN, 0},
                             {out.read.fd, POLLIN, 0},
                             {err.read.fd, POLLIN, 0},
                             {in.write.fd, POLLOUT, 0}};
        const std::chrono::milliseconds slice = util::WaitSlice(deadline);
        if (slice.count() == 0) {
            return end(CommandResult::End::kTimedOut);
        }
        if (::poll(entries, 4, static_cast<int>(slice.count())) <= 0) {
            continue;  // the time limit, or a signal: looked at above
        }
        if (entries[0].revents != 0) {
            return end(CommandResult::End::kStopped);
        }
        if (entries[1].revents != 0) {
            if (!ReadSome(out.read.fd, result.output, maxOutput + 1)) {
                out.read.Close();
            }
            if (result.output.size() > maxOutput) {
                result.output.resize(maxOutput);
                return end(CommandResult::End::kOutputTooLarge);
            }
        }
        if (entries[2].revents != 0 && !ReadSome(err.read.fd, errors, kMaxErrorLine + 1)) {
            err.read.Close();
        }
        if (entries[3].revents != 0) {
            const ssize_t sent = ::write(in.write.fd, input.data() + written,
                                         std::min<std::size_t>(input.size() - written, 65536));
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            }
            // All of it written, or the command will read no more (EPIPE): it sees the end.
            if (written == input.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
                in.write.Close();
            }
        }
    }
    // Its output has ended, so it is about to end itself, if it has not already.
    in.write.Close();
    int status = 0;
    for (std::chrono::milliseconds pause(1); !child.Ended(status);
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        const std::chrono::milliseconds slice = util::WaitSlice(deadline);
        if (slice.count() == 0) {
            return end(CommandResult::End::kTimedOut);
        }
        if (::poll(&stop, 1, static_cast<int>(std::min(slice, pause).count())) > 0) {
            return end(CommandResult::End::kStopped);
        }
    }
    result.errorLine = errors.substr(0, std::min(errors.find('\n'), kMaxErrorLine));
    if (WIFSIGNALED(status)) {
        result.end = CommandResult::End::kSignalled;
        result.status = WTERMSIG(status);
    } else {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace zarl::tool
