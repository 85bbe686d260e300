// Random GUIDs: the version and variant bits fixed, every other bit drawn, no value
// repeated across threads, and the text form spelling out the bytes.

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <zarl/util/GUID.h>

#include "support/TestSupport.h"

namespace {

using zarl::util::GUID;

// Draws on four threads at once: each thread has a generator of its own, so equal
// seeds or a shared, unguarded state would show as repeats. Over 10,000 draws a drawn
// bit is set in 50% of them give or take 0.5%; 40-60% fails only a bit that is not
// drawn (stuck, or copied from another).
TEST(GuidTest, EveryBitButVersionAndVariantIsDrawnAndNoValueRepeats) {
    constexpr int kThreads = 4, kDraws = 2500;
    std::vector<GUID> drawn[kThreads];
    zarl::test::OnThreads(kThreads, [&](int t) {
        for (int i = 0; i < kDraws; ++i) {
            drawn[t].push_back(GUID::FromRandom());
        }
    });
    std::set<GUID::Bytes> seen;
    int ones[128] = {};
    for (const auto& list : drawn) {
        for (const GUID& guid : list) {
            ASSERT_TRUE(seen.insert(guid.GetBytes()).second) << guid.ToString();
            for (int bit = 0; bit < 128; ++bit) {
                ones[bit] += (guid.GetBytes()[bit / 8] >> (7 - bit % 8)) & 1;
            }
        }
    }
    const int total = kThreads * kDraws;
    for (int bit = 0; bit < 128; ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit) + " (byte " + std::to_string(bit / 8) + ")");
        if (bit >= 48 && bit < 52) {  // version 4: 0100
            EXPECT_EQ(ones[bit], bit == 49 ? total : 0);
        } else if (bit == 64 || bit == 65) {  // variant: 10
            EXPECT_EQ(ones[bit], bit == 64 ? total : 0);
        } else {
            EXPECT_GT(ones[bit], total * 4 / 10);
            EXPECT_LT(ones[bit], total * 6 / 10);
        }
    }
}

// The text is the 16 bytes in order as lowercase hex, grouped 8-4-4-4-12.
TEST(GuidTest, TextSpellsOutTheBytesInGroups) {
    const GUID guid = GUID::FromRandom();
    std::string expected;
    for (std::size_t b = 0; b < 16; ++b) {
        char hex[4];
        std::snprintf(hex, sizeof hex, b == 4 || b == 6 || b == 8 || b == 10 ? "-%02x" : "%02x",
                      guid.GetBytes()[b]);
        expected += hex;
    }
    EXPECT_EQ(guid.ToString(), expected);
}

}  // namespace
