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
    if (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0) {
        return 4;
    }
    close(ends[0]);
    close(ends[1]);
    Logger::Instance().OpenStderr();
    const bool flushed = Starve(1);
    ZARL_LOG(zarl::util::LoggerMgr::kError, "from the caller's thread");
    return flushed ? 0 : 3;
}

// LeakSanitizer's, when it is linked in. A forked child has no copy of the parent's
// other threads, so what they hold on their stacks would look leaked there.
extern "C" void __lsan_disable() __attribute__((weak));

// The parent's next GUID must differ from each child's first, and a child's counters
// start at zero; a child that deadlocks
// is ended by its alarm. Returns 0 when every child exited with 0.
int ForkWhileBusy(int children) {
    Logger::Instance().Open("/dev/null", zarl::util::LoggerMgr::kDebug);
    std::atomic<bool> stop{false};
    std::atomic<int> busyCount{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&] {
            if (__lsan_disable != nullptr) {
                __lsan_disable();
            }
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
        if (pipe(ends) != 0) {
            return 4;
        }
        const pid_t child = fork();
        if (child == 0) {
            alarm(60);
            if (zarl::core::GetNotificationStats().submitted != 0) {  // counts of its own
                std::_Exit(6);
            }
            const std::string id = zarl::util::GUID::FromRandom().ToString();
            (void)!write(ends[1], id.data(), id.size());
            Notify("Child", "Forked", "/m", "p", std::to_string(i));
            ZARL_LOG(zarl::util::LoggerMgr::kInfo, "child");
            std::exit(zarl::core::FlushNotifications(std::chrono::seconds(30)) ? 0 : 3);
        }
        close(ends[1]);
        char childId[36] = {};
        const bool read = ::read(ends[0], childId, sizeof childId) == sizeof childId;
        close(ends[0]);
        const std::string parentId = zarl::util::GUID::FromRandom().ToString();
        int status = 0;
        waitpid(child, &status, 0);
        if (!read || parentId == std::string(childId, sizeof childId) || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "child %d: status %d, id %.36s, parent's %s\n", i, status, childId,
                         parentId.c_str());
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
    if (mode == "burst" && argc == 4) {
        Burst(std::atoi(argv[2]));
        if (std::strcmp(argv[3], "exit") == 0) {
            std::exit(0);
        }
        return 0;
    }
    if (mode == "flush" && argc == 3) {
        Burst(std::atoi(argv[2]));
        _exit(zarl::core::FlushNotifications(std::chrono::seconds(30)) ? 0 : 3);
    }
    if (mode == "late") {
        // Constructed before the queue, so destroyed after it.
        static LateNotifier notifier;
        Burst(1);
        return 0;
    }
    if (mode == "rlimit" && argc == 3) {
        return RunOutOfDescriptors(argv[2]);
    }
    if (mode == "sigpipe") {
        return LogToABrokenPipe();
    }
    if (mode == "fork" && argc == 3) {
        return ForkWhileBusy(std::atoi(argv[2]));
    }
    if (mode == "silent") {
        return Starve(1) ? 0 : 3;
    }
    return 2;
}
