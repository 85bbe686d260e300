// zarl::util::Encodestring on values of 16 B, 1 KiB and 1 MiB, with few special
// characters (one in 128 bytes, at least one) and many (one in 4), against memcpy of
// the same bytes into a buffer allocated beforehand, and against the plain form of its
// scan: the same encoding found one byte at a time, without skipping eight plain bytes
// at once. Figures: MB/s of input.

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zarl/util/StringUtil.h>

#include "Common.h"

namespace zarl::bench {
namespace {

// A path-like value of `size` bytes in which every `every`-th byte is one of the five
// characters that become entity references, the last byte always one of them.
std::string Value(std::size_t size, std::size_t every) {
    static constexpr char kPlain[] = "abcdefghijklmnopqrstuvwxyz0123456789/._-";
    static constexpr char kSpecial[] = "&<>\"'";
    std::string value(size, 'x');
    for (std::size_t i = 0; i < size; ++i) {
        value[i] = (i + 1) % every == 0 ? kSpecial[(i / every) % 5] : kPlain[i % 40];
    }
    value[size - 1] = '&';
    return value;
}

void EncodeLib(benchmark::State& state) {
    const std::string value =
        Value(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        std::string encoded = util::Encodestring(value);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(value.size()));
}

// Encodestring's work done byte by byte: each byte looked up, the runs between special
// ones appended whole, the bytes XML cannot carry refused, U+FFFE and U+FFFF too.
std::string EncodeByteLoop(const std::string& value) {
    std::string out;
    out.reserve(value.size());  // as Encodestring does: the row compares the scans alone
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        const char* escape = nullptr;
        switch (byte) {
            case '&':
                escape = "&amp;";
                break;
            case '<':
                escape = "&lt;";
                break;
            case '>':
                escape = "&gt;";
                break;
            case '"':
                escape = "&quot;";
                break;
            case '\'':
                escape = "&apos;";
                break;
            case '\t':
                escape = "&#9;";
                break;
            case '\n':
                escape = "&#10;";
                break;
            case '\r':
                escape = "&#13;";
                break;
            case 0xEF:
                if (value.compare(i + 1, 2, "\xBF\xBE") == 0 ||
                    value.compare(i + 1, 2, "\xBF\xBF") == 0) {
                    throw std::invalid_argument("U+FFFE or U+FFFF");
                }
                continue;
            default:
                if (byte < 0x20) {
                    throw std::invalid_argument("a byte XML cannot carry");
                }
                continue;
        }
        out.append(value, run, i - run).append(escape);
        run = i + 1;
    }
    out.append(value, run, std::string::npos);
    return out;
}

void EncodePlain(benchmark::State& state) {
    const std::string value =
        Value(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    if (EncodeByteLoop(value) != util::Encodestring(value)) {
        state.SkipWithError("the byte loop encodes differently from Encodestring");
        return;
    }
    for (auto _ : state) {
        std::string encoded = EncodeByteLoop(value);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(value.size()));
}

void EncodeMemcpy(benchmark::State& state) {
    const std::string value =
        Value(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    std::vector<char> copy(value.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), value.data(), value.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(value.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
    Micro(b);
    b->ArgNames({"bytes", "every"});
    for (const std::int64_t size : {16, 1024, 1024 * 1024}) {
        for (const std::int64_t every : {128, 4}) {
            b->Args({size, every});
        }
    }
}

BENCHMARK(EncodeLib)->Name("encode/lib")->Apply(Sizes);
BENCHMARK(EncodeMemcpy)->Name("encode/memcpy")->Apply(Sizes);
BENCHMARK(EncodePlain)->Name("encode/byteloop")->Apply(Sizes);

}  // namespace
}  // namespace zarl::bench
