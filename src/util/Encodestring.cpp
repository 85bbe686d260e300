#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

namespace zarl::util {
namespace {

// What each byte becomes between attribute quotes: an empty view means "copy as is";
// the marker kForbidden flags the bytes XML 1.0 cannot carry in any form, and
// kNonCharacterLead the first byte of U+FFFE and U+FFFF (EF BF BE, EF BF BF), which it
// cannot carry either; EF followed by anything else is copied.
constexpr std::string_view kForbidden{"\0", 1};
constexpr std::string_view kNonCharacterLead{"\xEF", 1};

constexpr std::array<std::string_view, 256> MakeEscapeTable() {
    std::array<std::string_view, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[c] = kForbidden;
    }
    table['\t'] = "&#9;";
    table['\n'] = "&#10;";
    table['\r'] = "&#13;";
    table['&'] = "&amp;";
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    table['"'] = "&quot;";
    table['\''] = "&apos;";
    table[0xEF] = kNonCharacterLead;
    return table;
}

constexpr std::array<std::string_view, 256> kEscapes = MakeEscapeTable();

// Whether kEscapes does anything with a byte: the scan's test, kept to one byte each so
// that the table stays in a few cache lines.
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> special{};
    for (std::size_t c = 0; c < special.size(); ++c) {
        special[c] = !kEscapes[c].empty();
    }
    return special;
}();

[[noreturn]] void ThrowForbidden(const char* what, unsigned value, std::size_t offset) {
    char text[96];
    (void)std::snprintf(text, sizeof text, "%s%02X at offset %zu cannot be carried by XML 1.0",
                        what, value, offset);
    throw Exception(text);
}

// Where the first byte at or after `i` that kSpecial marks could be: skips eight plain
// bytes at a time, which keeps the builders' time near that of copying their values (most
// values hold no special byte; see the builder rows of the benchmarks). A word holds a special
// byte when one of its bytes is below 0x20, 0x22, 0x26 or 0x27, 0x3C or 0x3E, or 0xEF,
// each found as a zero byte after masking ((x - 0x01..01) & ~x & 0x80..80 is exact as
// to whether a byte of x is zero).
std::size_t SkipPlainWords(const char* data, std::size_t i, std::size_t size) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    const auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & (kOnes * 0x80); };
    for (; size - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, sizeof w);
        if ((hasZero(w & (kOnes * 0xE0)) | hasZero(w ^ (kOnes * 0x22)) |
             hasZero((w | kOnes) ^ (kOnes * 0x27)) | hasZero((w | (kOnes * 2)) ^ (kOnes * 0x3E)) |
             hasZero(w ^ (kOnes * 0xEF))) != 0) {
            break;
        }
    }
    return i;
}

// The one pass over a value: returns the length of its encoding and, when `out` is not
// null, appends the encoding there. Throws as Encodestring does.
std::size_t Encode(std::string_view value, std::string* out) {
    const char* data = value.data();
    const std::size_t size = value.size();
    std::size_t length = size;
    std::size_t runStart = 0;
    for (std::size_t i = SkipPlainWords(data, 0, size); i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (!kSpecial[byte]) {
            continue;
        }
        const std::string_view escape = kEscapes[byte];
        if (escape == kForbidden) {
            ThrowForbidden("byte 0x", byte, i);
        }
        if (escape == kNonCharacterLead) {
            if (size - i >= 3 && data[i + 1] == '\xBF' &&
                (data[i + 2] == '\xBE' || data[i + 2] == '\xBF')) {
                ThrowForbidden("U+", data[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF, i);
            }
            continue;
        }
        length += escape.size() - 1;
        if (out != nullptr) {
            out->append(data + runStart, i - runStart);
            out->append(escape);
        }
        runStart = i + 1;
    }
    if (out != nullptr) {
        out->append(data + runStart, size - runStart);
    }
    return length;
}

}  // namespace

std::size_t EncodedLength(std::string_view value) {
    return Encode(value, nullptr);
}

std::string Encodestring(const std::string& value) {
    // Room for the value at once: a long value grows the string once at most (when it
    // has bytes to escape) instead of once per doubling, each a copy of what it holds.
    std::string out;
    out.reserve(value.size());
    Encode(value, &out);
    return out;
}

}  // namespace zarl::util
