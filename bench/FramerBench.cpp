// zarl::core::MessageFramer: MB/s of a delimited stream fed in 4 KiB chunks with every
// message taken out, against memcpy of the same bytes.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include <zarl/core/MessageFramer.h>
#include <zarl/core/Protocol.h>
#include <zarl/core/ZARLRequest.h>

#include "Common.h"
#include "Workload.h"

namespace zarl::bench {
namespace {

// 1,000 request texts, each followed by the delimiter.
std::string Stream() {
    const RequestValues v;
    // Built once outside the timed loop; the stream is 1,000 identical copies of this text.
    const std::string text = core::ZARLRequest(v.subsystem, v.requestName, v.requester,
                                               v.sequenceNumber, v.mountPoint, v.path, v.content)
                                 .str();
    std::string stream;
    for (int i = 0; i < 1000; ++i) {
        // The length is passed so exactly ZARL_MESSAGE_DELIMITER_LENGTH bytes are appended.
        stream.append(text).append(core::ZARL_MESSAGE_DELIMITER,
                                   static_cast<std::size_t>(core::ZARL_MESSAGE_DELIMITER_LENGTH));
    }
    return stream;
}

constexpr std::size_t kChunk = 4096;

void FramerLib(benchmark::State& state) {
    const std::string stream = Stream();
    const std::string_view bytes(stream);
    for (auto _ : state) {
        // A fresh framer each pass, so no partial message buffered by the previous pass carries
        // over.
        core::MessageFramer framer;
        for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
            // substr clamps the final chunk: a 10,000-byte stream is fed as 4,096, 4,096 and 1,808
            // bytes.
            framer.Feed(bytes.substr(at, kChunk));
            // Drains every complete message after each chunk; one split across chunks waits for
            // its delimiter.
            while (auto message = framer.Next()) {
                benchmark::DoNotOptimize(message->data());
            }
        }
    }
    // Counts the whole stream per iteration, as the memcpy baseline does, so their MB/s compare
    // directly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

void FramerMemcpy(benchmark::State& state) {
    const std::string stream = Stream();
    std::vector<char> copy(stream.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), stream.data(), stream.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the copy count as observed memory, so the compiler keeps the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

BENCHMARK(FramerLib)->Name("framer/lib")->Apply(Micro);
BENCHMARK(FramerMemcpy)->Name("framer/memcpy")->Apply(Micro);

}  // namespace
}  // namespace zarl::bench
