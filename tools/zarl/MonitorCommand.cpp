// zarl monitor prints the notifications sent to 127.0.0.1:23457 while another process
// (the service's own listener) holds the port, as zarl listen would print them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include <zarl/core/Protocol.h>

#include "Commands.h"
#include "LoopbackCapture.h"
#include "NotificationWatch.h"
#include "Output.h"
#include "StopSignals.h"

namespace zarl::tool {

namespace {

// slots starts at the capture's default, and --buffer replaces it.
struct MonitorOptions {
    WatchOptions watch;
    std::size_t slots = LoopbackCapture::kDefaultSlots;
};

int RunMonitor(const MonitorOptions& options) {
    const std::string address = "127.0.0.1:" + std::to_string(core::ZARL_NOTIFICATION_PORT);
    // The capture holds a reference to stop. Because stop is declared first, it is destroyed after
    // the capture.
    const StopSignals stop;
    LoopbackCapture capture(core::ZARL_NOTIFICATION_PORT, options.slots, stop);
    // Tells a script that notifications sent from now on are seen.
    PrintError("monitoring " + address);
    int status = WatchNotifications(options.watch, capture);
    if (const std::uint64_t lost = capture.GetLost(); lost != 0) {
        PrintError(std::to_string(lost) + (lost == 1 ? " datagram" : " datagrams") + " to " +
                   address + (lost == 1 ? " was" : " were") + " lost: the capture buffer was full");
        status = 1;
    }
    return status;
}

}  // namespace

Command AddMonitorCommand(CLI::App& app) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* command = app.add_subcommand(
        "monitor", "Print the notifications sent to 127.0.0.1:23457 beside its listener");
    AddWatchOptions(*command, options->watch);
    command
        ->add_option("--buffer", options->slots,
                     "Datagrams the capture holds while they wait to be printed; each takes "
                     "128 KiB of kernel memory (default 512)")
        ->type_name("N")
        ->check(PositiveCount(LoopbackCapture::kMaxSlots));
    command->footer(
        "Prints each notification sent to 127.0.0.1:23457 as 'zarl listen' would, while\n"
        "another process holds the port: it captures the loopback traffic, binds nothing\n"
        "and takes no datagram from that process. Needs root or CAP_NET_RAW.\n"
        "Prints \"zarl: monitoring 127.0.0.1:23457\" on standard error once notifications\n"
        "sent from then on are seen. SIGINT or SIGTERM end it as its timeout does.\n"
        "A datagram that is not a notification, or that came in IP fragments, is reported\n"
        "on standard error and skipped, and datagrams lost because the capture fell behind\n"
        "are reported at the end; the exit status is then 1.\n"
        "Example:\n"
        "  zarl monitor --json");
    return {command, [options] { return RunMonitor(*options); }};
}

}  // namespace zarl::tool
