// A short-lived program that uses Notify the way a script or a requester does, for the
// tests of what happens at exit and under faults. Modes:
//   burst N return|exit   N notifications (content = index), then return or exit()
//   flush N               N notifications, FlushNotifications, then _exit()
//   late                  a notification from a destructor that runs after the queue's
//   rlimit LOG            no descriptor left for sockets: 3 failures logged, then sent
//                         again; prints the counters (submitted sent failed dropped)
//   silent                a failed delivery with the logger never set up
//   sigpipe               failures logged, from the worker and from main, to a standard
//                         error that is a pipe without a reader
//   fork N                N children forked while two threads notify, flush and log;
//                         each child notifies and exits; prints the parent's count

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zarl/core/Notify.h>
#include <zarl/util/Exception.h>
#include <zarl/util/GUID.h>
#include <zarl/util/LoggerMgr.h>

#include "support/NoDescriptorLeft.h"

namespace {

using zarl::core::Notify;
using Logger = zarl::util::Singleton<zarl::util::LoggerMgr>;

void Burst(int count) {
    for (int i = 0; i < count; ++i) {
        Notify("Child", "Burst", "/m", "p", std::to_string(i));
    }
}

struct LateNotifier {
    ~LateNotifier() { Notify("Child", "Late", "/m", "p", "from a destructor"); }
};

// `count` notifications while no descriptor is left for their sockets; true when the
// queue reports them all handled. A delivery and a traceback are made once first,
// while descriptors are free (the sanitizers' runtimes need one the first time they
// check a type, the traceback reader to open the binaries).
bool Starve(int count) {
    Notify("Child", "Warmup", "/m", "p", "");
    zarl::core::FlushNotifications(std::chrono::seconds(10));
    (void)zarl::util::Exception("warm-up").Report();
    const zarl::test::NoDescriptorLeft starved;
    for (int i = 0; i < count; ++i) {
        Notify("Child", "Starved", "/m", "p", std::to_string(i));
    }
    return zarl::core::FlushNotifications(std::chrono::seconds(10));
}

int RunOutOfDescriptors(const char* logPath) {
    Logger::Instance().Open(logPath);
    const bool flushed = Starve(3);
    Notify("Child", "Recovered", "/m", "p", "");
    const bool recovered = zarl::core::FlushNotifications(std::chrono::seconds(10));
    const zarl::core::NotificationStats stats = zarl::core::GetNotificationStats();
    std::printf("%llu %llu %llu %llu\n", 0ULL + stats.submitted, 0ULL + stats.sent,
                0ULL + stats.failed, 0ULL + stats.dropped);
    return flushed && recovered ? 0 : 3;
}

int LogToABrokenPipe() {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0 || close(ends[0]) != 0) {
        return 4;
    }
    Logger::Instance().OpenStderr();
    const bool flushed = Starve(1);
    ZARL_LOG(zarl::util::LoggerMgr::kError, "from the caller's thread");
    return flushed ? 0 : 3;
}

// The parent's next GUID must differ from each child's first, and a child's counters
// start at zero; a child that deadlocks is ended by its alarm. Returns 0 when every
// child exited with 0.
int ForkWhileBusy(int children) {
    Logger::Instance().Open("/dev/null", zarl::util::LoggerMgr::kDebug);
    std::atomic<bool> stop{false};
    std::atomic<int> busyCount{0};
    std::vector<std::thread> busy(2);
    for (std::thread& thread : busy) {
        thread = std::thread([&] {
            while (!stop) {
                Notify("Parent", "Busy", "/m", "p", "");
                ++busyCount;
                ZARL_LOG(zarl::util::LoggerMgr::kInfo, "busy");
                zarl::core::FlushNotifications(std::chrono::seconds(10));
            }
        });
    }
    int failures = 0;
    for (int i = 0; i < children; ++i) {
        int ends[2];
        const pid_t child = pipe(ends) == 0 ? fork() : -1;
        if (child == 0) {
            alarm(60);
            const bool fresh = zarl::core::GetNotificationStats().submitted == 0;  // its own
            const std::string id = zarl::util::GUID::FromRandom().ToString();
            (void)!write(ends[1], id.data(), id.size());
            Notify("Child", "Forked", "/m", "p", std::to_string(i));
            ZARL_LOG(zarl::util::LoggerMgr::kInfo, "child");
            std::exit(fresh && zarl::core::FlushNotifications(std::chrono::seconds(30)) ? 0 : 3);
        }
        close(ends[1]);
        std::string childId(36, '\0');
        const bool read = ::read(ends[0], childId.data(), 36) == 36;
        close(ends[0]);
        const std::string parentId = zarl::util::GUID::FromRandom().ToString();
        int status = -1;
        waitpid(child, &status, 0);
        if (!read || parentId == childId || status != 0) {
            std::fprintf(stderr, "child %d: status %d, id %s, parent's %s\n", i, status,
                         childId.c_str(), parentId.c_str());
            ++failures;
        }
    }
    stop = true;
    for (auto& thread : busy) {
        thread.join();
    }
    std::printf("%d\n", busyCount.load());
    return failures == 0 && zarl::core::FlushNotifications(std::chrono::seconds(30)) ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::atoi(argv[2]) : 1;
    if (mode == "late") {
        static LateNotifier notifier;  // constructed before the queue, so destroyed after it
    }
    if (mode == "burst" || mode == "flush" || mode == "late") {
        Burst(count);
        if (mode == "flush") {
            _exit(zarl::core::FlushNotifications(std::chrono::seconds(30)) ? 0 : 3);
        }
        if (argc > 3 && std::strcmp(argv[3], "exit") == 0) {
            std::exit(0);
        }
        return 0;
    }
    if (mode == "rlimit" && argc == 3) {
        return RunOutOfDescriptors(argv[2]);
    }
    if (mode == "sigpipe") {
        return LogToABrokenPipe();
    }
    if (mode == "fork") {
        return ForkWhileBusy(count);
    }
    return mode == "silent" ? (Starve(1) ? 0 : 3) : 2;
}
