// The notification job's single allocation, isolated: records of the five values of a
// notification made on the calling thread and freed on another, as the notification
// queue's worker frees them, either as one block (the object, then the bytes of its
// values, as the library's job is) or in the plain form (an object of five strings, each
// value of more than 15 bytes a block of its own). Figure: nanoseconds per record, making
// and freeing together.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Common.h"
#include "Workload.h"

namespace zarl::bench {
namespace {

constexpr std::size_t kRecords = 10000;

struct Plain {
    std::string subsystem, name, mountPoint, path, content;
    unsigned char id[16] = {};
};

// The object and the bytes of its values in one block.
class Block {
  public:
    static Block* Make(const NotificationValues& v) {
        const std::string_view values[] = {v.subsystem, v.name, v.mountPoint, v.path, v.content};
        std::size_t bytes = 0;
        for (const std::string_view value : values) {
            bytes += value.size();
        }
        auto* block = new (::operator new(sizeof(Block) + bytes)) Block;
        char* next = reinterpret_cast<char*>(block + 1);
        std::string_view* members[] = {&block->subsystem, &block->name, &block->mountPoint,
                                       &block->path, &block->content};
        for (std::size_t i = 0; i < 5; ++i) {
            std::memcpy(next, values[i].data(), values[i].size());
            *members[i] = std::string_view(next, values[i].size());
            next += values[i].size();
        }
        return block;
    }
    static void Free(Block* block) noexcept {
        block->~Block();
        ::operator delete(block);
    }

  private:
    std::string_view subsystem, name, mountPoint, path, content;
    unsigned char id[16] = {};
};

// Makes kRecords records here with `make`, frees them on another thread with `free`;
// the time of both, per record.
template <typename Record, typename Make, typename Free>
void MadeHereFreedThere(benchmark::State& state, Make make, Free free) {
    const NotificationValues values;
    std::vector<Record*> records(kRecords);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (Record*& record : records) {
            record = make(values);
        }
        const Clock::duration made = Clock::now() - start;
        Clock::duration freed{};
        std::thread([&] {
            const Clock::time_point begin = Clock::now();
            for (Record* record : records) {
                free(record);
            }
            freed = Clock::now() - begin;
        }).join();
        // Per record: the figure reported is the time of one record.
        state.SetIterationTime(Seconds(made + freed) / kRecords);
    }
}

void OneBlock(benchmark::State& state) {
    MadeHereFreedThere<Block>(state, Block::Make, Block::Free);
}

void FiveStrings(benchmark::State& state) {
    MadeHereFreedThere<Plain>(
        state,
        [](const NotificationValues& v) {
            return new Plain{v.subsystem, v.name, v.mountPoint, v.path, v.content};
        },
        [](Plain* record) { delete record; });
}

void Settings(benchmark::internal::Benchmark* b) {
    b->Repetitions(kRepetitions)
        ->ReportAggregatesOnly()
        ->UseManualTime()
        ->Iterations(200)
        ->Unit(benchmark::kNanosecond);
}

}  // namespace

BENCHMARK(OneBlock)->Name("job/one_block")->Apply(Settings);
BENCHMARK(FiveStrings)->Name("job/five_strings")->Apply(Settings);

}  // namespace zarl::bench
