// Memory of a server per idle connection: the resident memory of the process before and
// after 1,000 connections are open and accepted, none sending anything, over 1,000.
// The clients' ends are bare descriptors; what the kernel holds for a socket is not
// resident memory of the process, so the figure is the server's own bookkeeping.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include <zarl/core/RequestServer.h>

#include "Common.h"
#include "Rpc.h"

namespace zarl::bench {

namespace {

constexpr int kConnections = 1000;

double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0;
    double resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void RpcIdleMemory(benchmark::State& state) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::string path = rpc::SocketPath("idle");
    core::ServerOptions options;
    options.maxConnections = 2 * kConnections;
    core::RequestServer server(path, options);
    server.Start();
    std::vector<int> clients;
    clients.reserve(kConnections);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    double perConnection = 0;
    for (auto _ : state) {
        const double before = ResidentBytes();
        for (int i = 0; i < kConnections; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                state.SkipWithError("connect failed");
                break;
            }
            clients.push_back(fd);
        }
        while (server.GetStats().connectionsAccepted < clients.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        perConnection = (ResidentBytes() - before) / kConnections;
    }
    state.counters["bytes_per_connection"] = perConnection;
    for (const int fd : clients) {
        ::close(fd);
    }
    server.Stop();
    rpc::RemoveSocketPath(path);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

BENCHMARK(RpcIdleMemory)->Name("rpc/idle_memory")->Apply(Once);

}  // namespace

}  // namespace zarl::bench
