// MessageFramer on a stream cut at every pair of places, with limits below, at and above
// the length of its messages.

#include <zarl/core/MessageFramer.h>
#include <zarl/core/Protocol.h>

#include "support/TestSupport.h"

namespace {

const std::string kDelimiter(zarl::core::ZARL_MESSAGE_DELIMITER,
                             zarl::core::ZARL_MESSAGE_DELIMITER_LENGTH);

// A delimiter split between feeds at every place, an empty message, a message of the
// limit's length with a delimiter's start inside, and one over the limit in between.
TEST(MessageFramerTest, SplitsDelimitersAtEveryPlaceAndDropsWhatExceedsTheLimit) {
    const std::string inner("c\0\0\0d", 5);
    const std::string stream =
        "ab" + kDelimiter + kDelimiter + inner + kDelimiter + "123456" + kDelimiter + "ef";
    for (const std::size_t limit : {4, 5, 6}) {
        const std::vector<std::string> expected{"ab", "", limit >= 5 ? inner : "(over)",
                                                limit >= 6 ? "123456" : "(over)"};
        for (std::size_t first = 0; first <= stream.size(); ++first) {
            for (std::size_t second = first; second <= stream.size(); ++second) {
                zarl::core::MessageFramer built(1);  // the limit that applies is the last one set
                built.SetMaxMessageSize(limit);
                zarl::core::MessageFramer framer(std::move(built));
                const auto next = [&]() -> std::optional<std::string> {
                    try {
                        return framer.Next();
                    } catch (const zarl::util::Exception&) {
                        return "(over)";
                    }
                };
                std::vector<std::string> got;
                std::size_t from = 0;
                for (const std::size_t cut : {first, second, stream.size()}) {
                    framer.Feed(std::string_view(stream).substr(from, cut - from));
                    from = cut;
                    EXPECT_LE(framer.GetUnframedBytes(), limit + 3);
                    for (auto message = next(); message; message = next()) {
                        got.push_back(*message);
                    }
                }
                ASSERT_EQ(got, expected)
                    << "limit " << limit << ", cut at " << first << ", " << second;
                EXPECT_EQ(framer.GetUnframedBytes(), 2U);
            }
        }
    }
}

}  // namespace
