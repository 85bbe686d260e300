// Round-trip latency of a request and its answer, through every transport of Rpc.h, in
// alternating blocks: the median (p50) of each, and its ratio to the floor's from the
// same run. Pinned: every thread of the process on one CPU, so both ends share it;
// unpinned: wherever the scheduler puts them.

#include <benchmark/benchmark.h>

#include "Common.h"
#include "Rpc.h"

namespace zarl::bench {

namespace {

constexpr int kWarmUp = 2000;
constexpr int kRounds = 20;
constexpr int kBlock = 500;

struct Variant {
    const char* name;
    std::unique_ptr<rpc::Endpoint> (*make)();
};

constexpr Variant kVariants[] = {
    {"floor", rpc::MakeFloor},
    {"transport", rpc::MakeTransport},
    {"call", rpc::MakeWholeCall},
    {"nng", rpc::MakeNng},
    {"zmq", rpc::MakeZmq},
    {"sdbus", rpc::MakeSdBus},
    {"asio_pool", rpc::MakeAsioPool},
    {"asio_handoff", rpc::MakeAsioHandOff},
};
constexpr std::size_t kCount = sizeof kVariants / sizeof kVariants[0];

void RpcLatency(benchmark::State& state) {
    const bool pinned = state.range(0) != 0;
    std::vector<std::unique_ptr<rpc::Endpoint>> endpoints;
    std::vector<std::unique_ptr<rpc::RoundTrip>> trips;
    for (const Variant& variant : kVariants) {
        endpoints.push_back(variant.make());
        trips.push_back(endpoints.back()->Connect());
    }
    std::vector<std::vector<std::int64_t>> samples(kCount);
    for (auto _ : state) {
        const OneCpu pin(pinned);
        for (const auto& trip : trips) {
            for (int i = 0; i < kWarmUp; ++i) {
                trip->Once();
            }
        }
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t k = 0; k < kCount; ++k) {
                // Each round starts with another variant, so none always follows another.
                const std::size_t v = (k + static_cast<std::size_t>(round)) % kCount;
                rpc::RoundTrip& trip = *trips[v];
                for (int i = 0; i < kBlock; ++i) {
                    const Clock::time_point start = Clock::now();
                    trip.Once();
                    samples[v].push_back(Nanoseconds(Clock::now() - start));
                }
            }
        }
    }
    const double floor = Percentile(samples[0], 0.5);
    for (std::size_t v = 0; v < kCount; ++v) {
        const double p50 = Percentile(samples[v], 0.5);
        state.counters[std::string(kVariants[v].name) + "_p50_ns"] = p50;
        state.counters[std::string(kVariants[v].name) + "_p99_ns"] = Percentile(samples[v], 0.99);
        state.counters[std::string(kVariants[v].name) + "_ratio"] = p50 / floor;
    }
    trips.clear();  // clients before their servers
}

BENCHMARK(RpcLatency)->Name("rpc/latency")->ArgName("pinned")->Arg(1)->Arg(0)->Apply(Once);

}  // namespace

}  // namespace zarl::bench
