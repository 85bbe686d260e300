// Random GUIDs: none repeats across threads, each spells its bytes in the 8-4-4-4-12 form
// with version 4 and the variant bits set.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zarl/util/GUID.h>

TEST(GuidTest, DrawsOnFourThreadsAreDistinctAndWellFormed) {
    std::vector<zarl::util::GUID> drawn[4];
    std::thread threads[4];
    for (int t = 0; t < 4; ++t) {
        threads[t] = std::thread([&list = drawn[t]] {
            for (int i = 0; i < 2500; ++i) {
                list.push_back(zarl::util::GUID::FromRandom());
            }
        });
    }
    std::set<std::string> seen;
    for (int t = 0; t < 4; ++t) {
        threads[t].join();
        for (const zarl::util::GUID& guid : drawn[t]) {
            const zarl::util::GUID::Bytes& b = guid.GetBytes();
            char text[40];
            std::snprintf(text, sizeof text,
                          "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                          b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                          b[12], b[13], b[14], b[15]);
            ASSERT_EQ(guid.ToString(), text);
            ASSERT_TRUE(seen.insert(text).second && b[6] >> 4 == 4 && b[8] >> 6 == 2) << text;
        }
    }
}
