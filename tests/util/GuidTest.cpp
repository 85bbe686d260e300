// Random GUIDs: none repeats across threads, each spells its bytes in the 8-4-4-4-12 form
// with version 4 and the variant bits set.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zarl/util/GUID.h>

namespace {

using zarl::util::GUID;

TEST(GuidTest, DrawsOnFourThreadsAreDistinctAndWellFormed) {
    std::vector<std::vector<GUID>> drawn(4);
    std::vector<std::thread> threads;
    for (std::vector<GUID>& list : drawn) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 2500; ++i) {
                list.push_back(GUID::FromRandom());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> seen;
    for (const std::vector<GUID>& list : drawn) {
        for (const GUID& guid : list) {
            const std::string text = guid.ToString();
            ASSERT_TRUE(seen.insert(text).second) << text;
            const GUID::Bytes& bytes = guid.GetBytes();
            std::string digits;
            for (std::size_t k = 0; k < text.size(); ++k) {
                const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
                ASSERT_EQ(text[k] == '-', dash) << text;
                digits += dash ? "" : text.substr(k, 1);
            }
            ASSERT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
            for (std::size_t k = 0; k < 16; ++k) {
                ASSERT_EQ(std::stoul(digits.substr(2 * k, 2), nullptr, 16), bytes[k]) << text;
            }
            ASSERT_TRUE(text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos)
                << text;
        }
    }
}

}  // namespace
