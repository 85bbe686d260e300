// zarl call sends one request to a server through the library's client and prints the
// answer.

#include <sys/stat.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <zarl/core/CallError.h>
#include <zarl/core/Client.h>
#include <zarl/core/Message.h>
#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLResponse.h>
#include <zarl/util/StringUtil.h>

#include "Commands.h"
#include "Output.h"

namespace zarl::tool {

namespace {

constexpr int kFailedResponse = 3;
constexpr int kNoAnswer = 4;

// The most content a request takes from --content-file: what the client takes as an
// answer by default. A file larger than that (or endless) is refused unread.
constexpr std::size_t kMaxContent = std::size_t{16} << 20;

// The attributes that every response has: the request's six, Status and Message.
constexpr std::size_t kResponseAttributes = 8;

struct CallOptions {
    std::string socket;
    RequestFields fields;
    ContentOptions content;
    double timeout = 5;
    Format format = Format::kRaw;
};

// The answer's text as the library's builders write it from the values read back. The
// client hands over the answer parsed, not its text, so the text is rebuilt: byte for
// byte the one a server of this library sent (the builders write each value one way),
// while an answer written otherwise comes out in the builders' layout. Attributes
// beyond the eight of every response (a GetStatus response in the list form) complete
// the start tag as list items.
std::string AnswerText(const core::Message& answer) {
    const auto value = [&](const char* name) { return answer.Get(name); };
    const std::string subsystem = value("Subsystem"), requestName = value("RequestName"),
                      requester = value("Requester"), sequence = value("SequenceNumber"),
                      mountPoint = value("MountPoint"), path = value("Path");
    const std::vector<core::Message::Attribute>& attributes = answer.GetAttributes();
    if (answer.IsFailedResponse() && attributes.size() == kResponseAttributes &&
        answer.GetContent().empty()) {
        return core::ZARLFailedResponse(subsystem, requestName, requester, sequence, mountPoint,
                                        path, value("Message"))
            .str();
    }
    if (attributes.size() == kResponseAttributes) {
        return core::ZARLResponse(subsystem, requestName, requester, sequence, mountPoint, path,
                                  value("Status"), value("Message"), answer.GetContent())
            .str();
    }
    std::list<std::string> items;
    for (std::size_t i = kResponseAttributes; i < attributes.size(); ++i) {
        items.push_back(' ' + attributes[i].first + " = \"" +
                        util::Encodestring(attributes[i].second) + '"');
    }
    items.push_back('>' + answer.GetContent());
    return core::ZARLResponse(subsystem, requestName, requester, sequence, mountPoint, path,
                              value("Status"), value("Message"), items)
        .str();
}

// The content the options give: the items back to back, or the text or file.
std::string Content(const ContentOptions& content) {
    if (!content.items.empty()) {
        std::string joined;
        for (const std::string& item : content.items) {
            joined += item;
        }
        return joined;
    }
    std::string text = ReadContent(content, kMaxContent + 1);
    if (text.size() > kMaxContent) {
        throw Failure("--content-file " + content.file + " holds more than " +
                      std::to_string(kMaxContent) + " bytes, the most a request takes here");
    }
    return text;
}

// The error line for a call that reached no server. connect() refuses a file that is
// not a socket as it refuses a socket nobody listens on; the line tells them apart.
std::string Unreachable(const std::string& socket, const core::CallError& e) {
    struct stat found {};
    if (::stat(socket.c_str(), &found) == 0 && !S_ISSOCK(found.st_mode)) {
        const char* kind = S_ISDIR(found.st_mode)   ? " (a directory)"
                           : S_ISREG(found.st_mode) ? " (a regular file)"
                                                    : "";
        return "cannot call " + socket + ": it is not a socket" + kind;
    }
    return "cannot call " + socket + ": " + e.what();
}

int RunCall(const CallOptions& options) {
    const RequestFields& f = options.fields;
    CheckRequestFields(f);
    const core::RequestFields request{
        f.subsystem, f.requestName,           f.requester, f.sequence, f.mountPoint,
        f.path,      Content(options.content)};
    core::Client client(options.socket);
    std::optional<core::Message> answer;
    try {
        answer = client.Call(request, ToMilliseconds(options.timeout));
    } catch (const core::CallError& e) {
        switch (e.GetReason()) {
            case core::CallError::Reason::kTimeout:
                PrintError("no answer from " + options.socket + ": " + e.what());
                return kNoAnswer;
            case core::CallError::Reason::kUnreachable:
                throw Failure(Unreachable(options.socket, e));
            default:
                throw Failure("cannot call " + options.socket + ": " + e.what());
        }
    }
    const std::string text = options.format == Format::kRaw ? AnswerText(*answer) : "";
    PrintMessage(options.format, text, *answer);
    return answer->IsFailedResponse() ? kFailedResponse : 0;
}

}  // namespace

Command AddCallCommand(CLI::App& app) {
    auto options = std::make_shared<CallOptions>();
    options->fields.requester = "zarl";
    CLI::App* command =
        app.add_subcommand("call", "Send one request to a server and print its answer");
    command->add_option("--socket", options->socket, "The server's Unix socket")
        ->type_name("PATH")
        ->required();
    AddRequestFields(*command, options->fields);
    command->get_option("--subsystem")->required();
    command->get_option("--request-name")->required();
    command->get_option("--requester")->capture_default_str();
    command->get_option("--sequence")
        ->description("SequenceNumber attribute (any text); by default the client numbers it");
    AddContentOptions(*command, options->content, true);
    command->get_option("--item")->description(
        "One piece of content; repeat it for more. The items go back to back into a request "
        "in the string form (its newline after Requester, not at the end). Use --item=TEXT "
        "when TEXT begins with '-'");
    command->add_option("--timeout", options->timeout, "Wait at most SECONDS for the answer")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(PositiveSeconds());
    AddFormatOptions(*command, options->format);
    command->footer(
        "Prints the answer as 'zarl decode' prints a message: by default its text (as the\n"
        "library's builders write the values received), or --fields or --json.\n"
        "Exit status: 0 for a response, 3 for a failed response (printed too), 4 when no\n"
        "answer came within the timeout (nothing is printed on standard output), 1 for\n"
        "any other error (no server at PATH, the connection lost, an answer that is no\n"
        "response), 2 for a usage error.\n"
        "Example:\n"
        "  zarl call --socket /tmp/volume.socket --subsystem Volume --request-name Mount \\\n"
        "      --mount-point /shares/a --path docs --content '<Option Name = \"ro\"/>' --json");
    return {command, [options] { return RunCall(*options); }};
}

}  // namespace zarl::tool
