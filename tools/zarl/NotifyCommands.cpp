// zarl notify sends one notification through Notify; zarl listen prints the
// notifications that arrive on 127.0.0.1.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include <zarl/core/NotificationListener.h>
#include <zarl/core/Notify.h>
#include <zarl/core/Protocol.h>
#include <zarl/util/Exception.h>
#include <zarl/util/Socket.h>

#include "Commands.h"
#include "NotificationWatch.h"
#include "Output.h"

namespace zarl::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Limits how long RunNotify waits for the library's thread to hand the notification to the socket.
constexpr std::chrono::seconds kFlushTimeout{10};

struct NotifyOptions {
    std::string subsystem;
    std::string name;
    std::string mountPoint;
    std::string path;
    ContentOptions content;
};

int RunNotify(const NotifyOptions& options) {
    // Each attribute is checked before any content is read or sent, so an error names its option.
    CheckAttributeValue("--subsystem", "Subsystem", options.subsystem);
    CheckAttributeValue("--name", "Name", options.name);
    CheckAttributeValue("--mount-point", "MountPoint", options.mountPoint);
    CheckAttributeValue("--path", "Path", options.path);
    // One byte more than a datagram carries is enough for Notify to refuse it.
    const std::string content = ReadContent(options.content, util::Socket::kMaxDatagramSize + 1);

    // Notify refuses what could never be sent; delivery runs on the library's thread,
    // so its outcome is read from the counters.
    try {
        core::Notify(options.subsystem, options.name, options.mountPoint, options.path, content);
    } catch (const util::Exception& e) {
        // The library's reason is kept after the prefix.
        throw Failure(std::string("the notification cannot be sent: ") + e.what());
    }
    // A return of false means the notification was still queued when the 10 seconds ran out.
    if (!core::FlushNotifications(kFlushTimeout)) {
        throw Failure("the notification was not handed to the socket within " +
                      std::to_string(kFlushTimeout.count()) + " seconds");
    }
    // The failure counter is read only after the flush, once delivery has had its outcome.
    if (core::GetNotificationStats().failed != 0) {
        throw Failure("the notification could not be sent to 127.0.0.1:" +
                      std::to_string(core::ZARL_NOTIFICATION_PORT));
    }
    return 0;
}

struct ListenOptions {
    // The --port option replaces this default and is range-checked to 1–65535.
    unsigned short port = core::ZARL_NOTIFICATION_PORT;
    WatchOptions watch;
};

// The datagrams that the listener's socket receives.
class ListenerSource : public DatagramSource {
  public:
    // The source keeps a reference to the listener. In RunListen the listener is declared first,
    // so it outlives the source.
    explicit ListenerSource(core::NotificationListener& listener) : listener(listener) {}

    std::optional<Datagram> Next(Clock::time_point deadline) override {
        // A deadline that has passed returns nothing at once without waiting. The ceil rounds the
        // time left up, so 0.3 ms left becomes 1 ms, not 0.
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        std::optional<core::NotificationListener::Datagram> datagram =
            listener.ReceiveDatagram(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        // Nothing arrived within the time left.
        if (!datagram) {
            return std::nullopt;
        }
        // Parsed by the listener already: handed on as it is.
        return Datagram{datagram->text, datagram->text.size(), std::move(datagram->error),
                        std::move(datagram->message)};
    }

  private:
    core::NotificationListener& listener;
};

int RunListen(const ListenOptions& options) {
    // The optional lets the constructor run inside the try while the listener stays alive after
    // it.
    std::optional<core::NotificationListener> listener;
    const std::string address = "127.0.0.1:" + std::to_string(options.port);
    try {
        // A failure to listen, whatever the cause, becomes a Failure that names the address.
        listener.emplace(options.port);
    } catch (const util::Exception& e) {
        throw Failure("cannot listen on " + address + ": " + e.what());
    }
    // Tells a script that notifications sent from now on arrive here.
    PrintError("listening on " + address);
    ListenerSource source(*listener);
    return WatchNotifications(options.watch, source);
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
    AddWatchOptions(*command, listen->watch);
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
