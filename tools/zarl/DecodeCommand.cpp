// zarl decode: splits a stream of delimited messages (what `zarl ... --framed` or a
// message writer produces) into its messages and prints each one.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include <zarl/core/Message.h>
#include <zarl/core/MessageFramer.h>
#include <zarl/util/Exception.h>

#include "Commands.h"
#include "Output.h"

namespace zarl::tool {

namespace {

struct DecodeOptions {
    std::string file = "-";
    Format format = Format::kRaw;
};

// Prints the messages of a stream as they are framed. A message that does not parse
// (or exceeds the framer's limit) is reported on standard error and skipped. Empty
// messages are not parsed, and a run of them is reported once: a stream of NUL bytes
// frames one every four bytes.
class Decoder {
  public:
    explicit Decoder(Format format) : format(format) {}

    void Feed(std::string_view bytes) {
        framer.Feed(bytes);
        for (;;) {
            std::optional<std::string> text;
            try {
                text = framer.Next();
            } catch (const util::Exception& e) {
                Refuse(e.what());  // in place of an oversized message
                continue;
            }
            if (!text) {
                return;
            }
            if (text->empty()) {
                ++index;
                ++emptyRun;
                continue;
            }
            std::optional<core::Message> message;
            try {
                message = core::ParseMessage(*text);
            } catch (const util::Exception& e) {
                Refuse(e.what());
                continue;
            }
            ReportEmptyRun();
            ++index;
            PrintMessage(format, *text, *message);
        }
    }

    // Reports what is left of the stream `name`; true when every message was printed.
    bool Finish(const std::string& name) {
        ReportEmptyRun();
        if (framer.GetUnframedBytes() != 0) {
            PrintError(std::to_string(framer.GetUnframedBytes()) + " bytes at the end of " + name +
                       " are not followed by a delimiter");
            ok = false;
        }
        return ok;
    }

  private:
    void Refuse(const std::string& why) {
        ReportEmptyRun();
        PrintError("message " + std::to_string(++index) + ": " + why);
        ok = false;
    }

    void ReportEmptyRun() {
        if (emptyRun == 0) {
            return;
        }
        const std::uint64_t first = index - emptyRun + 1;
        PrintError(emptyRun == 1
                       ? "message " + std::to_string(first) + ": empty"
                       : "messages " + std::to_string(first) + " to " + std::to_string(index) +
                             ": empty (" + std::to_string(emptyRun) + " in a row)");
        emptyRun = 0;
        ok = false;
    }

    core::MessageFramer framer;
    Format format;
    // 64 bits wide also where size_t has 32: a stream of 16 GiB of NUL bytes already
    // frames 2^32 messages.
    std::uint64_t index = 0;     // of the last message framed
    std::uint64_t emptyRun = 0;  // empty messages up to `index`, not yet reported
    bool ok = true;
};

int RunDecode(const DecodeOptions& options) {
    const bool fromStdin = options.file == "-";
    const std::string name = fromStdin ? "standard input" : options.file;
    const int fd = fromStdin ? STDIN_FILENO : ::open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw Failure(util::ErrnoMessage("cannot open " + name, error));
    }
    // Closes the file on every way out; standard input stays open.
    const std::unique_ptr<const int, void (*)(const int*)> closer(
        fromStdin ? nullptr : &fd, [](const int* f) { ::close(*f); });

    Decoder decoder(options.format);
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            throw Failure(util::ErrnoMessage("cannot read " + name, error));
        }
        if (got == 0) {
            break;
        }
        decoder.Feed(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
    return decoder.Finish(name) ? 0 : 1;
}

}  // namespace

Command AddDecodeCommand(CLI::App& app) {
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* command =
        app.add_subcommand("decode", "Split a delimited stream into messages and print them");
    command->add_option("file", options->file, "The stream to read; '-' for standard input")
        ->type_name("FILE|-")
        ->capture_default_str();
    AddFormatOptions(*command, options->format);
    command->footer(
        "Each message ends with the four-byte delimiter (0x00 x 4). A message that does not\n"
        "parse is reported on standard error and decoding goes on (a run of empty messages\n"
        "is reported once, with its length); the exit status is then 1.\n"
        "Example:\n"
        "  zarl request --framed --subsystem Volume --request-name Mount | zarl decode --json");
    return {command, [options] { return RunDecode(*options); }};
}

}  // namespace zarl::tool
