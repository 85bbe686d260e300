// MessageFramer on a stream cut at every pair of places (the fuzz checks, replayed by
// FuzzReplayTest, cover limits and oversized messages on chunked streams).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zarl/core/MessageFramer.h>
#include <zarl/core/Protocol.h>
#include <zarl/util/Exception.h>

namespace {

using zarl::core::MessageFramer;

const std::string kDelimiter(zarl::core::ZARL_MESSAGE_DELIMITER,
                             zarl::core::ZARL_MESSAGE_DELIMITER_LENGTH);

// Feeds `stream` cut at `cuts` and returns what Next() hands back, an exception's text
// for a throw.
std::vector<std::string> Frame(MessageFramer& framer, const std::string& stream,
                               const std::vector<std::size_t>& cuts) {
    std::vector<std::string> got;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        framer.Feed(std::string_view(stream).substr(from, cut - from));
        from = cut;
        EXPECT_LE(framer.GetUnframedBytes(), framer.GetMaxMessageSize() + 3);
        for (;;) {
            try {
                std::optional<std::string> message = framer.Next();
                if (!message) {
                    break;
                }
                got.push_back(std::move(*message));
            } catch (const zarl::util::Exception& e) {
                got.emplace_back(e.what());
            }
        }
    }
    return got;
}

// A delimiter split between feeds at every place, an empty message, NULs inside one.
TEST(MessageFramerTest, SplitsDelimitersAtEveryPlace) {
    const std::string inner("c\0\0\0d", 5);
    const std::string stream = "ab" + kDelimiter + kDelimiter + inner + kDelimiter + "ef";
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); ++second) {
            MessageFramer framer(4096);
            ASSERT_EQ(Frame(framer, stream, {first, second, stream.size()}),
                      (std::vector<std::string>{"ab", "", inner}))
                << "cut at " << first << " and " << second;
            EXPECT_EQ(framer.GetUnframedBytes(), 2U);
        }
    }
}

}  // namespace
