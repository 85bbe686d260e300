// The options and helpers that several subcommands share.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <limits>
#include <type_traits>

#include <CLI/CLI.hpp>

#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

#include "Commands.h"
#include "Output.h"

namespace zarl::tool {

namespace {

// The bytes from `fd` up to its end, or its first `limit` bytes.
std::string ReadAll(int fd, const std::string& name, std::size_t limit) {
    // Reads until end of file, until `limit` bytes or until an error; a read interrupted by a
    // signal is retried. Each read asks for at most what is left below the limit. With a limit of
    // 100000, the first read asks for 65536 bytes and the next for at most 34464, after which the
    // loop stops without looking for the end of the file.
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < limit) {
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, limit - bytes.size()));
        if (got > 0) {
            bytes.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return bytes;
        } else if (errno != EINTR) {
            const int error = errno;
            throw Failure(util::ErrnoMessage("cannot read " + name, error));
        }
    }
    return bytes;
}

// Accepts a number of type T above 0 and at most `max` (CLI11's PositiveNumber lets NaN
// through, and numbers that T cannot hold).
template <typename T>
CLI::Validator PositiveUpTo(T max, const std::string& maxText) {
    return CLI::Validator(
        [max, maxText](std::string& text) -> std::string {
            // from_chars must use the whole text: "5s" fails the stop == end check, and "-1" does
            // not parse as an unsigned type. A value that T cannot hold returns an error, and a
            // double NaN fails value > 0.
            T value{};
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (error == std::errc() && stop == end && value > 0 && value <= max) {
                return "";
            }
            // For example: "expected a whole number above 0 and at most 4096, not 0".
            return std::string(std::is_integral_v<T> ? "expected a whole number"
                                                     : "expected a number") +
                   " above 0 and at most " + maxText + ", not " + text;
        },
        "POSITIVE");
}

}  // namespace

void AddRequestFields(CLI::App& command, RequestFields& fields) {
    command.add_option("--subsystem", fields.subsystem, "Subsystem attribute");
    command.add_option("--request-name", fields.requestName, "RequestName attribute");
    command.add_option("--requester", fields.requester, "Requester attribute");
    command.add_option("--sequence", fields.sequence, "SequenceNumber attribute (any text)");
    command.add_option("--mount-point", fields.mountPoint, "MountPoint attribute");
    command.add_option("--path", fields.path, "Path attribute");
}

void CheckRequestFields(const RequestFields& fields) {
    CheckAttributeValue("--subsystem", "Subsystem", fields.subsystem);
    CheckAttributeValue("--request-name", "RequestName", fields.requestName);
    CheckAttributeValue("--requester", "Requester", fields.requester);
    CheckAttributeValue("--sequence", "SequenceNumber", fields.sequence);
    CheckAttributeValue("--mount-point", "MountPoint", fields.mountPoint);
    CheckAttributeValue("--path", "Path", fields.path);
}

CLI::Validator PositiveCount(std::size_t max) {
    // The limit in the error message is the same number the validator checks against.
    return PositiveUpTo(max, std::to_string(max));
}

CLI::Validator PositiveSeconds() {
    // Seconds are taken as a double, so a value such as 0.5 passes, up to 1e9.
    return PositiveUpTo(1e9, "1e9");
}

std::chrono::milliseconds ToMilliseconds(double seconds) {
    // Rounds up, so 0.0001 s becomes 1 ms and a positive timeout never turns into zero.
    return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

void AddContentOptions(CLI::App& command, ContentOptions& content, bool withItems) {
    auto* text = command.add_option("--content", content.text,
                                    "Element content, written unchanged (must be valid XML)");
    auto* file = command.add_option("--content-file", content.file,
                                    "Read the element content from FILE, '-' for standard input");
    file->type_name("FILE");
    // CLI11 rejects a command line that gives both --content and --content-file.
    text->excludes(file);
    if (withItems) {
        auto* items = command.add_option("--item", content.items,
                                         "List form: one piece of content; repeat it for more "
                                         "(written back to back). Use --item=TEXT when TEXT "
                                         "begins with '-'");
        // Each --item takes exactly one value, so more pieces need the option repeated.
        items->allow_extra_args(false);
        items->excludes(text);
        items->excludes(file);
    }
}

std::string ReadContent(const ContentOptions& content, std::size_t limit) {
    // Without a file, the --content text is returned unchanged and is not cut to `limit`.
    if (content.file.empty()) {
        return content.text;
    }
    if (content.file == "-") {
        return ReadAll(STDIN_FILENO, "standard input", limit);
    }
    // O_CLOEXEC keeps the descriptor out of any program this process starts.
    const int fd = ::open(content.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw Failure(util::ErrnoMessage("cannot open --content-file " + content.file, error));
    }
    // The descriptor is closed on both paths, whether the read returns or throws.
    try {
        std::string bytes = ReadAll(fd, "--content-file " + content.file, limit);
        ::close(fd);
        return bytes;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void CheckAttributeValue(const std::string& option, const std::string& attribute,
                         const std::string& value) {
    try {
        // Called only for its check, and its result is discarded. The library's message is put
        // after the attribute's name, and the option is added at the end.
        util::EncodedLength(value);
    } catch (const util::Exception& e) {
        throw Failure(attribute + ": " + e.what() + " (given with " + option + ")");
    }
}

void WriteOut(const std::string& bytes) {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing after each write makes the output appear at once, and a write error shows in the
    // stream's state, which is checked next.
    std::cout.flush();
    if (!std::cout) {
        throw Failure("cannot write to standard output");
    }
}

}  // namespace zarl::tool
