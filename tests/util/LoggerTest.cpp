// The logger: entry format in UTC, levels, failed opens, whole entries from many threads.

#include <cstdlib>
#include <ctime>

#include <zarl/util/LoggerMgr.h>

#include "support/TestSupport.h"

namespace {

using zarl::test::Logger;
using zarl::test::WhatThrown;
using zarl::util::LoggerMgr;
using LoggerTest = zarl::test::LogFile;

std::string Where(int line) {
    return std::string(__FILE__) + ":" + std::to_string(line) + " ";
}

// "YYYY-MM-DDTHH" in UTC now: from the start of a libfaketime clock "@YYYY-MM-DD hh:..."
// (the emulated armhf run after 2038, where this process's own time_t cannot hold the
// time), else from the C library.
std::string UtcHour() {
    const char* faked = std::getenv("FAKETIME");
    if (faked != nullptr && faked[0] == '@') {
        return std::string(faked + 1, 10) + 'T' + std::string(faked + 12, 2);
    }
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char hour[32];
    std::strftime(hour, sizeof hour, "%Y-%m-%dT%H", gmtime_r(&now, &utc));
    return hour;
}

// One line each, "<UTC time> LEVEL file:line message" (a local time far from UTC would
// show); entries above the level are dropped unbuilt; arguments are not formats; a bad
// path throws naming it and keeps the old file; any level above kDebug logs all.
TEST_F(LoggerTest, EntryFormatLevelFilterAndBadPath) {
    const std::string before = UtcHour();
    setenv("TZ", "ZZZ-7", 1);
    tzset();
    Logger::Instance().Open(path, LoggerMgr::kWarning);
    int built = 0;
    const int line = __LINE__ + 1;
    ZARL_LOG(LoggerMgr::kError, "answer %d, %s", 42, "100% %d %s %n");
    ZARL_LOG(LoggerMgr::kWarning, "ends with its own newline\n");
    ZARL_LOG(LoggerMgr::kInfo, "%d", ++built);
    const std::string missing = ::testing::TempDir() + "no-such-dir-for-zarl/log.txt";
    EXPECT_NE(
        WhatThrown([&] { Logger::Instance().Open(missing, LoggerMgr::kError); }).find(missing),
        std::string::npos);
    Logger::Instance().Log(LoggerMgr::kDebug, "e.cpp", 1, "%s", "above the level");
    Logger::Instance().Open(path, 1u << 31);
    Logger::Instance().Log(LoggerMgr::kDebug, "e.cpp", 2, "%d entries", 3);
    Logger::Instance().Close();
    ZARL_LOG(LoggerMgr::kError, "%d", ++built);
    const std::string after = UtcHour();
    EXPECT_EQ(built, 0);
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"ERROR " + Where(line) + "answer 42, 100% %d %s %n",
                                        "WARNING " + Where(line + 1) + "ends with its own newline",
                                        "DEBUG e.cpp:2 3 entries"}));
    const std::string hour = Text().substr(0, 13);
    EXPECT_TRUE(hour == before || hour == after) << Text();
}

TEST_F(LoggerTest, EntriesOfEightThreadsNeverInterleave) {
    Logger::Instance().Open(path, LoggerMgr::kError);
    // Long lines: past the formatter's first buffer, and a torn write would show.
    zarl::test::OnThreads(8, [](int t) {
        for (int n = 0; n < 100; ++n) {
            Logger::Instance().Log(LoggerMgr::kError, "f", 1, "T%d N%d %s", t, n,
                                   std::string(300, 'a' + t).c_str());
        }
    });
    std::vector<int> next(8, 0);
    for (const std::string& entry : Entries()) {
        const int t = entry.size() > 11 ? entry[11] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < 8) << entry;
        // Whole, and each thread's entries in order.
        ASSERT_EQ(entry, "ERROR f:1 T" + std::to_string(t) + " N" + std::to_string(next[t]++) +
                             " " + std::string(300, static_cast<char>('a' + t)));
    }
    EXPECT_EQ(next, std::vector<int>(8, 100));
}

}  // namespace
