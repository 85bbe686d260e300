// Calls per second with several calls at once: four clients on connections of their
// own against the floor's four blocking pairs, in alternating blocks; and one client
// connection carrying 16 calls in flight (CallAsync), against the floor's one pair.

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include <zarl/core/Client.h>
#include <zarl/core/RequestServer.h>

#include "Common.h"
#include "Rpc.h"
#include "Workload.h"

namespace zarl::bench {

namespace {

// Six rounds per iteration; each side of a pairing makes 3,000 calls per round, split as 750 per
// client in the four-client row.
constexpr int kRounds = 6;
constexpr int kCallsPerClient = 3000;

// Calls per second of `clients` each making `calls` round trips on a thread of its own.
double PerSecond(std::vector<std::unique_ptr<rpc::RoundTrip>>& clients, int calls) {
    // Threads spin on the flag until all are created, so thread start-up is kept out of the timed
    // span that begins just before the flag is set.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&go, &client, calls] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < calls; ++i) {
                client->Once();
            }
        });
    }
    const Clock::time_point start = Clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    // For example, 4 clients making 750 calls each in 0.5 s gives 3,000 / 0.5 = 6,000 calls per
    // second.
    return static_cast<double>(calls) * static_cast<double>(clients.size()) /
           Seconds(Clock::now() - start);
}

void RpcFourClients(benchmark::State& state) {
    const bool pinned = state.range(0) != 0;
    const std::unique_ptr<rpc::Endpoint> floor = rpc::MakeFloor();
    const std::unique_ptr<rpc::Endpoint> call = rpc::MakeWholeCall();
    std::vector<std::unique_ptr<rpc::RoundTrip>> floorClients;
    std::vector<std::unique_ptr<rpc::RoundTrip>> callClients;
    for (int i = 0; i < 4; ++i) {
        floorClients.push_back(floor->Connect());
        callClients.push_back(call->Connect());
    }
    std::vector<double> floorRates;
    std::vector<double> callRates;
    for (auto _ : state) {
        const OneCpu pin(pinned);
        for (int round = 0; round < kRounds; ++round) {
            // The floor and the call alternate within each round, so a drift in the machine's
            // speed touches both rows alike.
            floorRates.push_back(PerSecond(floorClients, kCallsPerClient / 4));
            callRates.push_back(PerSecond(callClients, kCallsPerClient / 4));
        }
    }
    state.counters["floor_per_s"] = Median(floorRates);
    state.counters["lib_per_s"] = Median(callRates);
    state.counters["ratio"] = MedianRatio(callRates, floorRates);
    // The clients are destroyed while their endpoints still exist.
    floorClients.clear();
    callClients.clear();
}

void RpcInFlight(benchmark::State& state) {
    const bool pinned = state.range(0) != 0;
    const std::unique_ptr<rpc::Endpoint> floor = rpc::MakeFloor();
    std::vector<std::unique_ptr<rpc::RoundTrip>> floorClient;
    floorClient.push_back(floor->Connect());
    const std::string path = rpc::SocketPath("inflight");
    // Default server options here, unlike the whole-call endpoint's raised connection limit.
    core::RequestServer server(path);
    server.Handle("Volume", "Mount",
                  [](core::Answer& answer) { answer.Respond("ok", "", rpc::AnswerContent()); });
    server.Start();
    core::Client client(path);
    const RequestValues v;
    const core::RequestFields fields{v.subsystem,  v.requestName, v.requester,          "",
                                     v.mountPoint, v.path,        v.content + v.content};
    std::vector<double> floorRates;
    std::vector<double> rates;
    for (auto _ : state) {
        const OneCpu pin(pinned);
        for (int round = 0; round < kRounds; ++round) {
            floorRates.push_back(PerSecond(floorClient, kCallsPerClient));
            std::deque<std::future<core::Message>> window;
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < kCallsPerClient; ++i) {
                // A window of at most 16 calls in flight: when it is full, the oldest answer is
                // awaited before the next call is sent, so call 17 waits for call 1.
                if (window.size() == 16) {
                    window.front().get();
                    window.pop_front();
                }
                window.push_back(client.CallAsync(fields, std::chrono::seconds(10)));
            }
            // The last calls of the window are awaited so that the round's time covers every
            // answer.
            for (auto& answer : window) {
                answer.get();
            }
            rates.push_back(kCallsPerClient / Seconds(Clock::now() - start));
        }
    }
    state.counters["floor_per_s"] = Median(floorRates);
    state.counters["lib_per_s"] = Median(rates);
    state.counters["ratio"] = MedianRatio(rates, floorRates);
    // The server is stopped before its socket's directory is removed.
    server.Stop();
    rpc::RemoveSocketPath(path);
}

// Each row runs pinned (1) and then unpinned (0).
BENCHMARK(RpcFourClients)->Name("rpc/four_clients")->ArgName("pinned")->Arg(1)->Arg(0)->Apply(Once);
BENCHMARK(RpcInFlight)->Name("rpc/in_flight")->ArgName("pinned")->Arg(1)->Arg(0)->Apply(Once);

}  // namespace

}  // namespace zarl::bench
