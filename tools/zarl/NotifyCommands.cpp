// zarl notify sends one notification through Notify; zarl listen prints the
// notifications that arrive on 127.0.0.1.

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include <zarl/core/Message.h>
#include <zarl/core/NotificationListener.h>
#include <zarl/core/Notify.h>
#include <zarl/core/Protocol.h>
#include <zarl/util/Deadline.h>
#include <zarl/util/Exception.h>
#include <zarl/util/Socket.h>

#include "Commands.h"
#include "Output.h"

namespace zarl::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kFlushTimeout{10};

struct NotifyOptions {
    std::string subsystem;
    std::string name;
    std::string mountPoint;
    std::string path;
    ContentOptions content;
};

int RunNotify(const NotifyOptions& options) {
    CheckAttributeValue("--subsystem", options.subsystem);
    CheckAttributeValue("--name", options.name);
    CheckAttributeValue("--mount-point", options.mountPoint);
    CheckAttributeValue("--path", options.path);
    // One byte more than a datagram carries is enough for Notify to refuse it.
    const std::string content = ReadContent(options.content, util::Socket::kMaxDatagramSize + 1);

    // Notify refuses what could never be sent; delivery runs on the library's thread,
    // so its outcome is read from the counters.
    try {
        core::Notify(options.subsystem, options.name, options.mountPoint, options.path, content);
    } catch (const util::Exception& e) {
        throw Failure(std::string("the notification cannot be sent: ") + e.what());
    }
    if (!core::FlushNotifications(kFlushTimeout)) {
        throw Failure("the notification was not handed to the socket within " +
                      std::to_string(kFlushTimeout.count()) + " seconds");
    }
    if (core::GetNotificationStats().failed != 0) {
        throw Failure("the notification could not be sent to 127.0.0.1:" +
                      std::to_string(core::ZARL_NOTIFICATION_PORT));
    }
    return 0;
}

struct ListenOptions {
    unsigned short port = core::ZARL_NOTIFICATION_PORT;
    std::size_t count = 0;  // 0: no limit
    double timeout = 0;     // seconds; 0: none
    Format format = Format::kRaw;
};

int RunListen(const ListenOptions& options) {
    std::optional<core::NotificationListener> listener;
    const std::string address = "127.0.0.1:" + std::to_string(options.port);
    try {
        listener.emplace(options.port);
    } catch (const util::Exception& e) {
        throw Failure("cannot listen on " + address + ": " + e.what());
    }
    // Tells a script that notifications sent from now on arrive here.
    PrintError("listening on " + address);

    const Clock::time_point deadline =
        options.timeout > 0 ? util::DeadlineAfter(std::chrono::ceil<std::chrono::milliseconds>(
                                  std::chrono::duration<double>(options.timeout)))
                            : Clock::time_point::max();
    std::size_t received = 0;
    int status = 0;
    while (options.count == 0 || received < options.count) {
        std::optional<core::NotificationListener::Datagram> datagram;
        if (const Clock::time_point now = Clock::now(); now < deadline) {
            datagram = listener->ReceiveDatagram(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        if (!datagram) {
            if (options.count != 0) {
                char seconds[32];
                (void)std::snprintf(seconds, sizeof seconds, "%g", options.timeout);
                PrintError(std::string("timed out after ") + seconds + " s with " +
                           std::to_string(received) + " of " + std::to_string(options.count) +
                           " notifications");
                return 1;
            }
            break;
        }
        if (datagram->message && datagram->message->GetKind() != core::MessageKind::kNotification) {
            datagram->error =
                "it holds a " + std::string(core::KindName(datagram->message->GetKind())) +
                ", not a " + std::string(core::KindName(core::MessageKind::kNotification));
        }
        if (!datagram->error.empty()) {
            PrintError("datagram of " + std::to_string(datagram->text.size()) +
                       " bytes skipped: " + datagram->error);
            status = 1;
            continue;
        }
        PrintMessage(options.format, datagram->text, *datagram->message);
        ++received;
    }
    return status;
}

// Accepts a number of type T above 0 and at most `max` (CLI11's PositiveNumber lets NaN
// through, and numbers that T cannot hold).
template <typename T>
CLI::Validator PositiveUpTo(T max, const std::string& maxText) {
    return CLI::Validator(
        [max, maxText](std::string& text) -> std::string {
            T value{};
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (error == std::errc() && stop == end && value > 0 && value <= max) {
                return "";
            }
            return std::string(std::is_integral_v<T> ? "expected a whole number"
                                                     : "expected a number") +
                   " above 0 and at most " + maxText + ", not " + text;
        },
        "POSITIVE");
}

}  // namespace

std::vector<Command> AddNotifyCommands(CLI::App& app) {
    std::vector<Command> commands;

    auto notify = std::make_shared<NotifyOptions>();
    CLI::App* command = app.add_subcommand("notify", "Send one notification through Notify");
    command->add_option("--subsystem", notify->subsystem, "Subsystem attribute");
    command->add_option("--name", notify->name, "Name attribute");
    command->add_option("--mount-point", notify->mountPoint,
                        "MountPoint attribute (one trailing '/' is removed)");
    command->add_option("--path", notify->path, "Path attribute (one trailing '/' is removed)");
    AddContentOptions(*command, notify->content, false);
    command->footer(
        "Sends one datagram to 127.0.0.1:23457 and exits once it has been handed to the\n"
        "socket; exits with status 1 when it cannot be sent.\n"
        "Example:\n"
        "  zarl notify --subsystem Volume --name Mounted --mount-point /shares/a --path docs");
    commands.push_back({command, [notify] { return RunNotify(*notify); }});

    auto listen = std::make_shared<ListenOptions>();
    command = app.add_subcommand("listen", "Print the notifications that arrive");
    command->add_option("--port", listen->port, "UDP port on 127.0.0.1")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    command->add_option("--count", listen->count, "Stop after N notifications")
        ->type_name("N")
        ->check(PositiveUpTo(std::numeric_limits<std::size_t>::max(),
                             std::to_string(std::numeric_limits<std::size_t>::max())));
    command
        ->add_option("--timeout", listen->timeout,
                     "Stop after SECONDS; with --count, getting fewer is an error")
        ->type_name("SECONDS")
        // Far from where the deadline would overflow the clock.
        ->check(PositiveUpTo(1e9, "1e9"));
    AddFormatOptions(*command, listen->format);
    command->footer(
        "Prints \"zarl: listening on 127.0.0.1:PORT\" on standard error once it is ready.\n"
        "A datagram that is not a notification is reported on standard error and skipped;\n"
        "the exit status is then 1.\n"
        "Example:\n"
        "  zarl listen --count 1 --timeout 5 --json");
    commands.push_back({command, [listen] { return RunListen(*listen); }});

    return commands;
}

}  // namespace zarl::tool
