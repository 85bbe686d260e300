// A short-lived program that uses Notify the way a script or a requester does, for the
// tests of what happens at exit and under faults. Modes:
//   burst N return|exit|flush   N notifications (content = index), then return, exit(),
//                         or FlushNotifications and _exit()
//   late                  a notification from a destructor that runs after the queue's
//   rlimit LOG            no descriptor left for sockets: 3 failures logged, then sent
//                         again; prints the counters (submitted sent failed dropped)
//   silent                the same with 1 failure and the logger never set up
//   sigpipe               the same with 1 failure, logged from the worker and from main
//                         to a standard error that is a pipe without a reader
//   fork N                N children forked while two threads notify, flush and log;
//                         each child notifies and exits; prints the parent's count

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <zarl/core/Notify.h>
#include <zarl/util/Exception.h>
#include <zarl/util/GUID.h>
#include <zarl/util/LoggerMgr.h>

#include "support/NoDescriptorLeft.h"

namespace {

using namespace zarl::core;
using zarl::util::LoggerMgr;
using Logger = zarl::util::Singleton<LoggerMgr>;
const std::chrono::seconds kLong(30);  // only against hangs

struct LateNotifier {
    ~LateNotifier() { Notify("Child", "Late", "/m", "p", "from a destructor"); }
};

// `count` notifications while no descriptor is left for their sockets; true when the
// queue reports them all handled. A delivery and a traceback are made once first,
// while descriptors are free (the sanitizers' runtimes need one the first time they
// check a type, the traceback reader to open the binaries).
bool Starve(int count) {
    Notify("Child", "Warmup", "/m", "p", "");
    FlushNotifications(kLong);
    (void)zarl::util::Exception("warm-up").Report();
    const zarl::test::NoDescriptorLeft starved;
    for (int i = 0; i < count; ++i) {
        Notify("Child", "Starved", "/m", "p", std::to_string(i));
    }
    return FlushNotifications(kLong);
}

// The parent's next GUID must differ from each child's first, and a child's counters
// start at zero; a child that deadlocks is ended by its alarm. Returns the number of
// children that failed.
int ForkWhileBusy(int children) {
    Logger::Instance().Open("/dev/null", LoggerMgr::kDebug);
    std::atomic<bool> stop{false};
    std::atomic<int> busy{0};
    const auto work = [&] {
        for (; !stop; ++busy) {
            Notify("Parent", "Busy", "/m", "p", "");
            ZARL_LOG(LoggerMgr::kInfo, "busy");
            FlushNotifications(kLong);
        }
    };
    std::thread first(work), second(work);
    int failures = 0;
    for (int i = 0; i < children; ++i) {
        int ends[2];
        const pid_t child = pipe(ends) == 0 ? fork() : -1;
        if (child == 0) {
            alarm(60);
            const bool fresh = GetNotificationStats().submitted == 0;  // its own
            (void)!write(ends[1], zarl::util::GUID::FromRandom().ToString().c_str(), 36);
            Notify("Child", "Forked", "/m", "p", std::to_string(i));
            ZARL_LOG(LoggerMgr::kInfo, "child");
            std::exit(fresh && FlushNotifications(kLong) ? 0 : 3);
        }
        close(ends[1]);
        std::string id(36, '\0');
        const bool read = ::read(ends[0], id.data(), 36) == 36;
        close(ends[0]);
        int status = -1;
        waitpid(child, &status, 0);
        if (!read || id == zarl::util::GUID::FromRandom().ToString() || status != 0) {
            std::fprintf(stderr, "child %d: status %d, id %s\n", i, status, id.c_str());
            ++failures;
        }
    }
    stop = true;
    first.join();
    second.join();
    std::printf("%d\n", busy.load());
    return failures + !FlushNotifications(kLong);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "late") {
        static LateNotifier notifier;  // constructed before the queue, so destroyed after it
    }
    const bool burst = mode == "burst" || mode == "late";
    const std::string end = argc > 3 ? argv[3] : "";
    for (int i = 0; burst && i < (argc > 2 ? std::atoi(argv[2]) : 1); ++i) {
        Notify("Child", "Burst", "/m", "p", std::to_string(i));
    }
    if (end == "flush") {
        _exit(FlushNotifications(kLong) ? 0 : 3);
    } else if (end == "exit") {
        std::exit(0);
    } else if (mode == "rlimit" || mode == "sigpipe" || mode == "silent") {
        int ends[2];
        if (mode == "sigpipe" &&
            (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0 || close(ends[0]) != 0)) {
            return 4;
        }
        if (mode != "silent") {
            mode == "rlimit" ? Logger::Instance().Open(argv[2]) : Logger::Instance().OpenStderr();
        }
        const bool flushed = Starve(mode == "rlimit" ? 3 : 1);
        ZARL_LOG(mode == "sigpipe" ? LoggerMgr::kError : LoggerMgr::kDebug, "from main");
        Notify("Child", "Recovered", "/m", "p", "");
        const bool recovered = FlushNotifications(kLong);
        const NotificationStats stats = GetNotificationStats();
        std::printf("%llu %llu %llu %llu\n", 0ULL + stats.submitted, 0ULL + stats.sent,
                    0ULL + stats.failed, 0ULL + stats.dropped);
        return flushed && recovered ? 0 : 3;
    } else if (mode == "fork") {
        return ForkWhileBusy(std::atoi(argv[2]));
    }
    return burst ? 0 : 2;
}
