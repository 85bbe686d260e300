// The seed and regression inputs of the parser's fuzz targets, the empty input and every
// one-byte input, replayed through the checks the fuzzers run.

#include <filesystem>
#include <stdexcept>

#include "FuzzChecks.h"
#include "support/TestSupport.h"

namespace {

void Replay(const char* target, void (*check)(const std::uint8_t*, std::size_t)) {
    std::vector<std::pair<std::string, std::string>> inputs{{"empty", ""}};
    for (int byte = 0; byte < 256; ++byte) {
        inputs.emplace_back("byte " + std::to_string(byte), std::string(1, char(byte)));
    }
    for (const char* kind : {"corpus", "regressions"}) {
        std::error_code none;  // a directory may not exist
        const auto dir = std::filesystem::path(ZARL_FUZZ_DIR) / kind / target;
        for (const auto& entry : std::filesystem::directory_iterator(dir, none)) {
            inputs.emplace_back(entry.path(), zarl::test::ReadFile(entry.path()));
        }
    }
    EXPECT_GE(inputs.size(), 257U + 10U) << "the corpus of " << target << " is missing";
    for (const auto& [name, bytes] : inputs) {
        try {
            check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        } catch (const std::logic_error& failure) {
            ADD_FAILURE() << name << ": " << failure.what();
        }
    }
}

TEST(FuzzReplayTest, MessageParserAndFramer) {
    Replay("message_parser", &zarl::fuzz::CheckParserAndFramer);
}

TEST(FuzzReplayTest, MessageParserAgainstExpat) {
    Replay("message_parser_diff", &zarl::fuzz::CheckAgainstExpat);
}

}  // namespace
