// Random GUIDs: none repeats across threads, each in the 8-4-4-4-12 form of lowercase hex
// with version 4 and the variant bits set.

#include <regex>
#include <set>

#include <zarl/util/GUID.h>

#include "support/TestSupport.h"

TEST(GuidTest, DrawsOnFourThreadsAreDistinctAndWellFormed) {
    std::vector<zarl::util::GUID> drawn[4];
    zarl::test::OnThreads(4, [&](int t) {
        for (int i = 0; i < 2500; ++i) {
            drawn[t].push_back(zarl::util::GUID::FromRandom());
        }
    });
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (const auto& list : drawn) {
        for (const zarl::util::GUID& guid : list) {
            const std::string text = guid.ToString();
            ASSERT_TRUE(std::regex_match(text, form) && seen.insert(text).second) << text;
        }
    }
}
