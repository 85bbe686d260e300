// Random GUIDs: the version and variant bits fixed, every other bit drawn, no value
// repeated across threads, and the text form spelling out the bytes.

#include <cstdio>
#include <map>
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
    // Byte 6 begins with the version, 0100; byte 8 with the variant, 10.
    const std::map<int, int> fixed = {{48, 0}, {49, 1}, {50, 0}, {51, 0}, {64, 1}, {65, 0}};
    const int total = kThreads * kDraws;
    for (int bit = 0; bit < 128; ++bit) {
        if (fixed.count(bit) != 0) {
            EXPECT_EQ(ones[bit], fixed.at(bit) * total) << "bit " << bit;
        } else {
            EXPECT_TRUE(ones[bit] > total * 4 / 10 && ones[bit] < total * 6 / 10)
                << "bit " << bit << " set in " << ones[bit] << " of " << total;
        }
    }
}

// The text is the 16 bytes in order as lowercase hex, grouped 8-4-4-4-12.
TEST(GuidTest, TextSpellsOutTheBytesInGroups) {
    const GUID guid = GUID::FromRandom();
    const GUID::Bytes& b = guid.GetBytes();
    char expected[40];
    std::snprintf(expected, sizeof expected,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    EXPECT_EQ(guid.ToString(), expected);
}

}  // namespace
