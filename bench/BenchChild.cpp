// The helper program of the memory and exit benchmarks. Modes:
//   memory N    N notifications waiting: prints the resident bytes before and after
//   handoff N   the same five strings in N records of a std::deque, the baseline
//   exit N      N notifications waiting when main returns: prints the steady clock (ns)
//               right after the last Notify; the parent times the exit from there
//   burst N     N notifications with 200 bytes of content as fast as Notify takes
//               them, the worker free: once they are sent, prints the peak and the
//               present resident bytes, the overflowed and submitted counts and the
//               seconds the calls took
//   untrimmed N the same, with malloc_trim() doing nothing (defined below)
//   quiet N     never notifies: prints its peak and present resident bytes as burst does
//   connections N  a RequestServer with N idle connections: prints the resident bytes
//               before and after they are open and accepted
//
// The notification worker is held back at its first socket() call by the definition of
// socket() below, which this program gives to the libraries it loads in place of libc's
// (the executable comes first in symbol lookup). So exactly N notifications wait, and
// none is sent while they are submitted. malloc_trim() is taken over the same way.

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zarl/core/Notify.h>
#include <zarl/core/RequestServer.h>

#include "Workload.h"

namespace {

// The gate in front of socket(): closed, it makes every caller wait.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int waiting = 0;
};

Gate& GetGate() {
    static Gate* gate = new Gate;  // never destroyed: the worker may use it during exit
    return *gate;
}

void CloseGate() {
    const std::lock_guard<std::mutex> lock(GetGate().mutex);
    GetGate().closed = true;
}

void OpenGate() {
    Gate& gate = GetGate();
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        gate.closed = false;
    }
    gate.changed.notify_all();
}

// Returns once a thread waits at the gate.
void AwaitArrival() {
    Gate& gate = GetGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.waiting > 0; });
}

long ResidentBytes() {
    long size = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld %ld", &size, &resident) != 2) {
        std::perror("/proc/self/statm");
        std::exit(2);
    }
    std::fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

// The resident bytes of the process at their peak (VmHWM) and now (VmRSS).
struct Resident {
    long peak = 0;
    long now = 0;
};

Resident ReadResident() {
    Resident resident;
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        long kib = 0;
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            resident.peak = kib * 1024;
        } else if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            resident.now = kib * 1024;
        }
    }
    if (status == nullptr || resident.peak == 0 || resident.now == 0) {
        std::perror("/proc/self/status");
        std::exit(2);
    }
    std::fclose(status);
    return resident;
}

// Whether malloc_trim() trims.
bool trimming = true;

int Burst(int count) {
    const zarl::bench::NotificationValues v;
    const std::string content(200, 'c');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        zarl::core::Notify(v.subsystem, v.name, v.mountPoint, v.path, content);
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (!zarl::core::FlushNotifications(std::chrono::seconds(20))) {
        return 3;
    }
    const Resident resident = ReadResident();
    const zarl::core::NotificationStats stats = zarl::core::GetNotificationStats();
    std::printf("%ld %ld %llu %llu %.3f\n", resident.peak, resident.now,
                static_cast<unsigned long long>(stats.overflowed),
                static_cast<unsigned long long>(stats.submitted), seconds.count());
    std::fflush(stdout);
    return 0;
}

int Quiet() {
    const Resident resident = ReadResident();
    std::printf("%ld %ld 0 0 0\n", resident.peak, resident.now);
    std::fflush(stdout);
    return 0;
}

void Submit(int count) {
    const zarl::bench::NotificationValues v;
    for (int i = 0; i < count; ++i) {
        zarl::core::Notify(v.subsystem, v.name, v.mountPoint, v.path, v.content);
    }
}

int Memory(int count) {
    const zarl::bench::NotificationValues v;
    zarl::core::SetNotificationQueueLimit(std::size_t{1} << 30);  // all of them wait
    CloseGate();
    // The worker takes this one and stops at the gate: the queue, its thread and the
    // thread's stack exist before the first reading.
    zarl::core::Notify(v.subsystem, v.name, v.mountPoint, v.path, v.content);
    AwaitArrival();
    const long before = ResidentBytes();
    Submit(count);
    const long after = ResidentBytes();
    std::printf("%ld %ld\n", before, after);
    std::fflush(stdout);
    _exit(0);  // the waiting notifications are of no further interest
}

int Handoff(int count) {
    struct Record {
        std::string subsystem, name, mountPoint, path, content;
    };
    const zarl::bench::NotificationValues v;
    std::deque<Record> records;
    records.push_back(Record{v.subsystem, v.name, v.mountPoint, v.path, v.content});
    const long before = ResidentBytes();
    for (int i = 0; i < count; ++i) {
        records.push_back(Record{v.subsystem, v.name, v.mountPoint, v.path, v.content});
    }
    const long after = ResidentBytes();
    std::printf("%ld %ld\n", before, after);
    std::fflush(stdout);
    _exit(0);
}

int Exit(int count) {
    CloseGate();
    Submit(count);
    const auto last = std::chrono::steady_clock::now();
    std::printf(
        "%lld\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(last.time_since_epoch()).count()));
    std::fflush(stdout);
    OpenGate();
    return 0;  // the library delivers what waits while the process exits
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int socket(int domain, int type, int protocol) {
    Gate& gate = GetGate();
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        if (gate.closed) {
            ++gate.waiting;
            gate.changed.notify_all();
            gate.changed.wait(lock, [&] { return !gate.closed; });
            --gate.waiting;
        }
    }
    return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
}

extern "C" __attribute__((visibility("default"))) int malloc_trim(std::size_t pad) noexcept {
    using Trim = int (*)(std::size_t);
    static const auto next = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
    return trimming && next != nullptr ? next(pad) : 0;
}

int Connections(int count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    char directory[] = "/tmp/zarl-bench-XXXXXX";
    const std::string path = std::string(::mkdtemp(directory)) + "/idle.socket";
    zarl::core::ServerOptions options;
    options.maxConnections = static_cast<std::size_t>(count) + 1;
    zarl::core::RequestServer server(path, options);
    server.Start();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    std::vector<int> clients;
    clients.reserve(static_cast<std::size_t>(count) + 1);
    const auto connect = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            std::exit(2);
        }
        clients.push_back(fd);
        while (server.GetStats().connectionsAccepted < clients.size()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    connect();  // the first one brings what every connection shares
    const long before = ResidentBytes();
    for (int i = 0; i < count; ++i) {
        connect();
    }
    const long after = ResidentBytes();
    std::printf("%ld %ld\n", before, after);
    std::fflush(stdout);
    for (const int fd : clients) {
        ::close(fd);
    }
    server.Stop();
    ::rmdir(directory);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s memory|handoff|exit|burst|untrimmed|quiet|connections COUNT\n",
                     argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[2]);
    if (std::strcmp(argv[1], "memory") == 0) {
        return Memory(count);
    }
    if (std::strcmp(argv[1], "handoff") == 0) {
        return Handoff(count);
    }
    if (std::strcmp(argv[1], "exit") == 0) {
        return Exit(count);
    }
    if (std::strcmp(argv[1], "burst") == 0 || std::strcmp(argv[1], "untrimmed") == 0) {
        trimming = std::strcmp(argv[1], "burst") == 0;
        return Burst(count);
    }
    if (std::strcmp(argv[1], "quiet") == 0) {
        return Quiet();
    }
    if (std::strcmp(argv[1], "connections") == 0) {
        return Connections(count);
    }
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
