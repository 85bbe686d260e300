#pragma once

// The subcommands of the zarl tool and the pieces they share.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace zarl::tool {

// A subcommand: its parser and what runs when it was chosen. `run` returns the exit
// status; it throws Failure (or any std::exception) for a runtime error.
struct Command {
    CLI::App* parser;
    std::function<int()> run;
};

// A runtime error: main() prints "zarl: <what>" on one line and exits with status 1.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The six attributes that every request, response and failed response carries, as
// the tool's options give them.
struct RequestFields {
    std::string subsystem;
    std::string requestName;
    std::string requester;
    std::string sequence;
    std::string mountPoint;
    std::string path;
};

// Adds --subsystem, --request-name, --requester, --sequence, --mount-point and --path.
void AddRequestFields(CLI::App& command, RequestFields& fields);

// Throws Failure naming the option whose value an XML attribute cannot carry.
void CheckRequestFields(const RequestFields& fields);

// Where a message's or a notification's element content comes from: --content TEXT,
// --content-file FILE ("-" for standard input) or, for the list forms, repeated --item.
struct ContentOptions {
    std::string text;
    std::string file;
    std::vector<std::string> items;
};

// Adds --content and --content-file, plus --item when `withItems`; they exclude each
// other.
void AddContentOptions(CLI::App& command, ContentOptions& content, bool withItems);

// The content the options name: the --content text, or the bytes of the file (or of
// standard input), read unchanged, at most `limit` of them (one more than fits, so that
// what does not fit is refused without reading all of it). Throws Failure naming the
// file when it cannot be read.
std::string ReadContent(const ContentOptions& content,
                        std::size_t limit = std::numeric_limits<std::size_t>::max());

// Throws Failure naming `attribute` and the `option` that gave it when `value` holds a
// byte that an XML attribute cannot carry, so the error says which value is wrong
// before anything is built or sent.
void CheckAttributeValue(const std::string& option, const std::string& attribute,
                         const std::string& value);

// For --count and the like: a whole number above 0 that fits a size_t, or at most
// `max`.
CLI::Validator PositiveCount(std::size_t max = std::numeric_limits<std::size_t>::max());

// For --timeout and the like: a number of seconds above 0 and at most 1e9, far from
// where a deadline would overflow the clock.
CLI::Validator PositiveSeconds();

// `seconds` (as PositiveSeconds accepts them) rounded up to whole milliseconds.
std::chrono::milliseconds ToMilliseconds(double seconds);

// Writes `bytes` to standard output and flushes; throws Failure when that fails.
void WriteOut(const std::string& bytes);

std::vector<Command> AddMessageCommands(CLI::App& app);  // request, response, failed
std::vector<Command> AddNotifyCommands(CLI::App& app);   // notify, listen
Command AddMonitorCommand(CLI::App& app);                // monitor
Command AddDecodeCommand(CLI::App& app);                 // decode
Command AddCallCommand(CLI::App& app);                   // call
Command AddServeCommand(CLI::App& app);                  // serve
std::vector<Command> AddInfoCommands(CLI::App& app);     // home, endpoints

}  // namespace zarl::tool
