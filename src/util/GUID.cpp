#include <zarl/util/GUID.h>

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <zarl/util/Exception.h>

namespace zarl::util {
namespace {

// Per-thread generator (xoshiro256**), seeded from the kernel and seeded again every
// kDrawsPerSeed draws: a draw costs a few nanoseconds and no system call, where taking
// 16 bytes from getrandom costs about as much as the rest of a Notify. Identifiers
// must be unique, not secret; distinct 256-bit seeds give distinct streams. Trivially
// destructible, so it stays usable while the process exits.
struct Generator {
    std::uint64_t state[4];
    std::uint32_t drawsLeft = 0;  // 0: seed before the next draw
};

constexpr std::uint32_t kDrawsPerSeed = 4096;

thread_local Generator generator;

// A child made by fork() has a copy of the forking thread's generator (the only thread
// it has): it seeds its own, so it never hands out what the parent hands out next.
void SeedAgainInChild() {
    generator.drawsLeft = 0;
}

[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, SeedAgainInChild);

void Seed(Generator& g) {
    auto* bytes = reinterpret_cast<unsigned char*>(g.state);
    std::size_t filled = 0;
    while (filled < sizeof g.state) {
        const ssize_t got = getrandom(bytes + filled, sizeof g.state - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Exception(ErrnoMessage("GUID::FromRandom: getrandom failed", errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    g.drawsLeft = kDrawsPerSeed;
}

std::uint64_t RotateLeft(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

std::uint64_t Next(Generator& g) {
    std::uint64_t* s = g.state;
    const std::uint64_t result = RotateLeft(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = RotateLeft(s[3], 45);
    return result;
}

}  // namespace

GUID GUID::FromRandom() {
    Generator& g = generator;
    if (g.drawsLeft == 0) {
        Seed(g);
    }
    --g.drawsLeft;
    const std::uint64_t halves[2] = {Next(g), Next(g)};
    Bytes value;
    std::memcpy(value.data(), halves, value.size());
    value[6] = static_cast<std::uint8_t>((value[6] & 0x0F) | 0x40);  // version 4
    value[8] = static_cast<std::uint8_t>((value[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return GUID(value);
}

std::string GUID::ToString() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace zarl::util
