// The fuzz targets' seed and regression inputs, the empty input and every one-byte input,
// replayed through the checks the fuzzers run.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "FuzzChecks.h"
#include "support/ChildProcess.h"

namespace {

void Replay(const std::string& target, void (*check)(const std::uint8_t*, std::size_t)) {
    zarl::fuzz::SetFailureHandler([](const std::string& what) { throw std::runtime_error(what); });
    std::vector<std::string> inputs(257);
    for (int byte = 0; byte < 256; ++byte) {
        inputs[byte + 1] = std::string(1, static_cast<char>(byte));
    }
    for (const char* kind : {"corpus", "regressions"}) {
        std::error_code none;  // regressions/message_builders may not exist
        const std::filesystem::path dir = std::filesystem::path(ZARL_FUZZ_DIR) / kind / target;
        for (const auto& entry : std::filesystem::directory_iterator(dir, none)) {
            inputs.push_back(zarl::test::ReadFile(entry.path()));
        }
    }
    EXPECT_GE(inputs.size(), 257U + 10U) << "the corpus of " << target << " is missing";
    for (const std::string& bytes : inputs) {
        try {
            check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        } catch (const std::runtime_error& failure) {
            ADD_FAILURE() << failure.what();
        }
    }
    zarl::fuzz::SetFailureHandler(nullptr);
}

TEST(FuzzReplayTest, MessageBuilders) {
    Replay("message_builders", &zarl::fuzz::CheckBuilders);
}
TEST(FuzzReplayTest, MessageParserAndFramer) {
    Replay("message_parser", &zarl::fuzz::CheckParserAndFramer);
}

}  // namespace
