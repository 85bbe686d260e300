// Memory of a server per idle connection, in a helper process of its own (BenchChild.cpp,
// mode "connections"): the resident memory before and after 1,000 connections are open
// and accepted, none sending anything, over 1,000. A fresh process, so that no memory
// freed by earlier measurements is taken again unseen. The clients' ends are bare
// descriptors; what the kernel holds for a socket is not resident memory of the
// process, so the figure is the server's own bookkeeping.

#include <sstream>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "Common.h"

namespace zarl::bench {

namespace {

constexpr int kConnections = 1000;

void RpcIdleMemory(benchmark::State& state) {
    double perConnection = 0;
    for (auto _ : state) {
        std::istringstream line(RunBenchChild("connections", kConnections).output);
        long before = 0;
        long after = 0;
        if (!(line >> before >> after)) {
            throw std::runtime_error("no reading from the helper in mode connections");
        }
        perConnection = static_cast<double>(after - before) / kConnections;
    }
    state.counters["bytes_per_connection"] = perConnection;
}

BENCHMARK(RpcIdleMemory)->Name("rpc/idle_memory")->Apply(Once);

}  // namespace

}  // namespace zarl::bench
