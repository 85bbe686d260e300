/*
 * Shares one watch loop between the sources of datagrams. WatchNotifications asks a DatagramSource
 * for datagrams until it has printed enough notifications, the deadline passes or the source is
 * stopped. Each datagram goes through Show, which prints it when it holds a notification and
 * otherwise returns the reason it is skipped. Show uses the source's own parse when the source has
 * one, and parses the text itself when it does not. A skipped datagram sets the exit status to 1,
 * but the loop goes on.
 */
#include "NotificationWatch.h"

#include <cstdio>

#include <CLI/CLI.hpp>

#include <zarl/core/Message.h>
#include <zarl/util/Deadline.h>
#include <zarl/util/Exception.h>

#include "Commands.h"

namespace zarl::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Prints the datagram when it holds a notification; otherwise returns why it is
// skipped.
std::string Show(Format format, const DatagramSource::Datagram& datagram) {
    // A reason given by the source (such as a fragment or a short capture) takes precedence, and
    // the text is then not parsed.
    if (!datagram.unreadable.empty()) {
        return datagram.unreadable;
    }
    std::optional<core::Message> parsed;
    // The text is parsed only when the source has not parsed it already; a parse error becomes the
    // reason for the skip.
    if (!datagram.message) {
        try {
            parsed = core::ParseMessage(datagram.text);
        } catch (const util::Exception& e) {
            return e.what();
        }
    }
    const core::Message& message = datagram.message ? *datagram.message : *parsed;
    if (message.GetKind() != core::MessageKind::kNotification) {
        return "it holds a " + std::string(core::KindName(message.GetKind())) + ", not a " +
               std::string(core::KindName(core::MessageKind::kNotification));
    }
    PrintMessage(format, datagram.text, message);
    // The empty string tells the caller that the datagram was printed.
    return "";
}

}  // namespace

void AddWatchOptions(CLI::App& command, WatchOptions& options) {
    command.add_option("--count", options.count, "Stop after N notifications")
        ->type_name("N")
        ->check(PositiveCount());
    command
        .add_option("--timeout", options.timeout,
                    "Stop after SECONDS; with --count, getting fewer is an error")
        ->type_name("SECONDS")
        ->check(PositiveSeconds());
    AddFormatOptions(command, options.format);
}

int WatchNotifications(const WatchOptions& options, DatagramSource& source) {
    // A timeout of 0 gives time_point::max, so Next waits without end. A timeout of 2.5 gives a
    // deadline 2500 ms from now.
    const Clock::time_point deadline = options.timeout > 0
                                           ? util::DeadlineAfter(ToMilliseconds(options.timeout))
                                           : Clock::time_point::max();
    std::size_t printed = 0;
    int status = 0;
    // A count of 0 means no limit, so only the deadline or a stop ends the loop.
    while (options.count == 0 || printed < options.count) {
        const std::optional<DatagramSource::Datagram> datagram = source.Next(deadline);
        if (!datagram) {
            // A timeout without --count, or a stop by signal, ends the loop cleanly and keeps the
            // status. Only a deadline reached before count notifications counts as an error.
            if (options.count != 0 && !source.Stopped()) {
                char seconds[32];
                (void)std::snprintf(seconds, sizeof seconds, "%g", options.timeout);
                PrintError(std::string("timed out after ") + seconds + " s with " +
                           std::to_string(printed) + " of " + std::to_string(options.count) +
                           " notifications");
                return 1;
            }
            break;
        }
        if (const std::string skipped = Show(options.format, *datagram); !skipped.empty()) {
            PrintError("datagram of " + std::to_string(datagram->size) +
                       " bytes skipped: " + skipped);
            status = 1;
            // Skipped datagrams do not count towards --count.
            continue;
        }
        ++printed;
    }
    return status;
}

}  // namespace zarl::tool
