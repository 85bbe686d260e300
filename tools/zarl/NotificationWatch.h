#pragma once

// What `zarl listen` and `zarl monitor` share: their --count, --timeout, --fields and
// --json options, and the one loop that turns each datagram's text into output.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <zarl/core/Message.h>

#include "Output.h"

namespace CLI {
class App;
}

namespace zarl::tool {

struct WatchOptions {
    std::size_t count = 0;  // stop after this many notifications; 0: no limit
    double timeout = 0;     // seconds; 0: none
    Format format = Format::kRaw;
};

// Adds --count, --timeout, --fields and --json.
void AddWatchOptions(CLI::App& command, WatchOptions& options);

// Where the datagrams come from: a socket that holds the port, or a capture beside it.
class DatagramSource {
  public:
    struct Datagram {
        std::string_view text;   // its payload, valid until the next call of Next
        std::size_t size = 0;    // the payload's size in bytes, also when it was not had
        std::string unreadable;  // why the payload could not be had or parsed; "" when it was
        // The payload parsed, when the source has parsed it already; otherwise the watch
        // parses it.
        std::optional<core::Message> message;
    };

    virtual ~DatagramSource() = default;

    // Waits until `deadline` for the next datagram and returns it; nothing at the
    // deadline (without waiting once it has passed) or once the source was stopped.
    virtual std::optional<Datagram> Next(std::chrono::steady_clock::time_point deadline) = 0;

    // True once the source has been stopped from outside (a signal), which ends the
    // watch as cleanly as its timeout does.
    virtual bool Stopped() const { return false; }
};

// Prints each notification from `source` in options.format, flushed one by one, until
// options.count of them are printed, options.timeout has passed (counted from this
// call) or the source is stopped. A datagram that is not a notification is reported
// on standard error and skipped. Returns the exit status: 1 when a datagram was
// skipped, or when the timeout came before options.count notifications (which is
// reported); otherwise 0. Throws Failure when standard output cannot be written, and
// what the source throws.
int WatchNotifications(const WatchOptions& options, DatagramSource& source);

}  // namespace zarl::tool
