// zarl request, zarl response, zarl failed: print the text that the library builds from
// the given values, byte for byte.

#include <list>
#include <memory>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include <zarl/core/Protocol.h>
#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLRequest.h>
#include <zarl/core/ZARLResponse.h>

#include "Commands.h"

namespace zarl::tool {

namespace {

// One of these is made for each subcommand and held in a shared_ptr, so that the CLI11 options
// that write into its fields and the run lambda both use the same object after AddMessageCommands
// returns. Only response reads status, and only response and failed read message.
struct MessageOptions {
    RequestFields fields;
    std::string status;
    std::string message;
    ContentOptions content;
    bool framed = false;
};

// Copies the --item values into the list that the list forms of the constructors take, keeping
// their order, so the pieces are written back to back as they were given.
std::list<std::string> Items(const ContentOptions& content) {
    return {content.items.begin(), content.items.end()};
}

// Prints the text, with the delimiter after it when --framed asked for it.
int Print(const std::string& text, bool framed) {
    // The delimiter's length is passed explicitly so that its zero bytes are kept. A string built
    // from the pointer alone would end at the first zero byte and be empty.
    if (framed) {
        WriteOut(text + std::string(core::ZARL_MESSAGE_DELIMITER,
                                    static_cast<std::size_t>(core::ZARL_MESSAGE_DELIMITER_LENGTH)));
    } else {
        WriteOut(text);
    }
    // Always returns 0: a failed write reaches the caller as the Failure that WriteOut throws.
    return 0;
}

// The options that all three share; returns the subcommand.
CLI::App* AddCommand(CLI::App& app, const char* name, const char* description,
                     MessageOptions& options) {
    // Adds only the fields and --framed that all three subcommands share; each caller adds its own
    // content, status or message options afterwards.
    CLI::App* command = app.add_subcommand(name, description);
    AddRequestFields(*command, options.fields);
    command->add_flag("--framed", options.framed,
                      "Append the four-byte delimiter (0x00 x 4), as a message writer does on "
                      "a stream");
    return command;
}

int RunRequest(const MessageOptions& options) {
    const RequestFields& f = options.fields;
    // Checks every attribute before anything is built, so an error names the option that gave the
    // bad value.
    CheckRequestFields(f);
    // When --item is given, the list form is used. AddContentOptions makes --item exclusive with
    // --content and --content-file, so otherwise the content comes from ReadContent, either the
    // text as given or the file that was read.
    if (!options.content.items.empty()) {
        return Print(core::ZARLRequest(f.subsystem, f.requestName, f.requester, f.sequence,
                                       f.mountPoint, f.path, Items(options.content))
                         .str(),
                     options.framed);
    }
    return Print(core::ZARLRequest(f.subsystem, f.requestName, f.requester, f.sequence,
                                   f.mountPoint, f.path, ReadContent(options.content))
                     .str(),
                 options.framed);
}

int RunResponse(const MessageOptions& options) {
    const RequestFields& f = options.fields;
    CheckRequestFields(f);
    // Status and Message are checked in the same way as the request fields, each naming its own
    // option.
    CheckAttributeValue("--status", "Status", options.status);
    CheckAttributeValue("--message", "Message", options.message);
    if (!options.content.items.empty()) {
        return Print(
            core::ZARLResponse(f.subsystem, f.requestName, f.requester, f.sequence, f.mountPoint,
                               f.path, options.status, options.message, Items(options.content))
                .str(),
            options.framed);
    }
    return Print(
        core::ZARLResponse(f.subsystem, f.requestName, f.requester, f.sequence, f.mountPoint,
                           f.path, options.status, options.message, ReadContent(options.content))
            .str(),
        options.framed);
}

int RunFailed(const MessageOptions& options) {
    const RequestFields& f = options.fields;
    CheckRequestFields(f);
    // Only Message is checked: the failed form takes no status and no content.
    CheckAttributeValue("--message", "Message", options.message);
    // The message form only: the reason is taken as it is, never as a printf format.
    return Print(core::ZARLFailedResponse(f.subsystem, f.requestName, f.requester, f.sequence,
                                          f.mountPoint, f.path, options.message)
                     .str(),
                 options.framed);
}

}  // namespace

std::vector<Command> AddMessageCommands(CLI::App& app) {
    std::vector<Command> commands;

    // The lambda captures the shared_ptr by value, so the options live as long as the Command
    // does, and they hold the parsed values by the time the lambda runs.
    auto request = std::make_shared<MessageOptions>();
    CLI::App* command = AddCommand(app, "request", "Print the text of a request", *request);
    // true adds --item, the list form, as well as --content and --content-file.
    AddContentOptions(*command, request->content, true);
    command->footer(
        "The text is printed exactly, with no newline added.\n"
        "Example:\n"
        "  zarl request --subsystem Volume --request-name Mount --requester cli --sequence 17 \\\n"
        "      --mount-point /shares/a --path docs --content '<Option Name = \"ro\"/>'");
    commands.push_back({command, [request] { return RunRequest(*request); }});

    auto response = std::make_shared<MessageOptions>();
    command = AddCommand(app, "response", "Print the text of a response", *response);
    command->add_option("--status", response->status, "Status attribute");
    command->add_option("--message", response->message, "Message attribute");
    // The response subcommand gets the list form too, which, as its footer says, is how GetStatus
    // items complete the start tag.
    AddContentOptions(*command, response->content, true);
    command->footer(
        "With --request-name GetStatus and --item, the items complete the start tag.\n"
        "The text is printed exactly, with no newline added.\n"
        "Example:\n"
        "  zarl response --subsystem Volume --request-name GetStatus --requester cli \\\n"
        "      --sequence 18 --mount-point /shares/a --status ok \\\n"
        "      --item ' Health = \"good\"' --item ' Usage = \"42%\">'");
    commands.push_back({command, [response] { return RunResponse(*response); }});

    auto failed = std::make_shared<MessageOptions>();
    // The failed subcommand calls no AddContentOptions, so it has no content options at all.
    command = AddCommand(app, "failed", "Print the text of a failed response", *failed);
    command->add_option("--message", failed->message, "Message attribute: the reason");
    command->footer(
        "Status is always \"failed\"; the element has no content.\n"
        "The text is printed exactly, with no newline added.\n"
        "Example:\n"
        "  zarl failed --subsystem Volume --request-name Mount --requester cli --sequence 19 \\\n"
        "      --mount-point /shares/b --path docs --message 'mount point /shares/b is busy'");
    commands.push_back({command, [failed] { return RunFailed(*failed); }});

    return commands;
}

}  // namespace zarl::tool
