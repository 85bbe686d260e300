// The logger: entry format in UTC, levels, whole entries from many threads, failed
// opens, writes and formats, and one object however the first calls race.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <zarl/util/Exception.h>
#include <zarl/util/LoggerMgr.h>

#include "support/LogFile.h"

namespace {

using zarl::test::Logger;
using zarl::util::LoggerMgr;
using LoggerTest = zarl::test::LogFile;

std::string Where(int line) {
    return std::string(__FILE__) + ":" + std::to_string(line) + " ";
}

// Under ctest each test runs in a process of its own, so the threads race the very
// first creation of the logger.
TEST(LoggerRaceTest, ThreadsRacingTheFirstCallGetOneObject) {
    std::atomic<int> arrived{0};
    std::vector<LoggerMgr*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (LoggerMgr*& mine : seen) {
        threads.emplace_back([&] {
            for (++arrived; arrived < 8;) {
                std::this_thread::yield();
            }
            mine = &Logger::Instance();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(seen, std::vector<LoggerMgr*>(8, &Logger::Instance()));
}

// "YYYY-MM-DDTHH" in UTC now: from the start of a libfaketime clock "@YYYY-MM-DD hh:..."
// (the emulated armhf run after 2038, where this process's own time_t cannot hold the
// time), else from the C library.
std::string UtcHour() {
    const char* faked = std::getenv("FAKETIME");
    if (faked != nullptr && faked[0] == '@') {
        std::string hour(faked + 1, 13);
        hour[10] = 'T';
        return hour;
    }
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char hour[32];
    std::strftime(hour, sizeof hour, "%Y-%m-%dT%H", gmtime_r(&now, &utc));
    return hour;
}

// One line each, "<UTC time> LEVEL file:line message" (a local time far from UTC would
// show); entries above the level are dropped unbuilt; arguments are not formats.
TEST_F(LoggerTest, EntryFormatAndLevelFilter) {
    const std::string before = UtcHour();
    setenv("TZ", "ZZZ-7", 1);
    tzset();
    Logger::Instance().Open(path, LoggerMgr::kWarning);
    int built = 0;
    const int line = __LINE__ + 1;
    ZARL_LOG(LoggerMgr::kError, "answer %d, %s", 42, "100% %d %s %n");
    ZARL_LOG(LoggerMgr::kWarning, "ends with its own newline\n");
    ZARL_LOG(LoggerMgr::kInfo, "%d", ++built);
    Logger::Instance().Close();
    ZARL_LOG(LoggerMgr::kError, "%d", ++built);
    const std::string after = UtcHour();
    EXPECT_EQ(built, 0);
    EXPECT_EQ(Entries(), (std::vector<std::string>{
                             "ERROR " + Where(line) + "answer 42, 100% %d %s %n",
                             "WARNING " + Where(line + 1) + "ends with its own newline"}));
    const std::string hour = Text().substr(0, 13);
    EXPECT_TRUE(hour == before || hour == after) << Text();
}

// Each level up to the one opened with (any level above kDebug logs all); a write that
// fails or a format that cannot be made drops that entry alone.
TEST_F(LoggerTest, LevelsFailedWritesAndFormats) {
    Logger::Instance().Open("/dev/full", LoggerMgr::kError);  // every write fails
    Logger::Instance().Log(LoggerMgr::kError, "e.cpp", 1, "%s", "lost");
    Logger::Instance().Open(path, LoggerMgr::kInfo);
    Logger::Instance().Log(LoggerMgr::kInfo, "e.cpp", 2, "disk %s", "low");
    Logger::Instance().Log(LoggerMgr::kDebug, "e.cpp", 3, "%s", "above the level");
    Logger::Instance().Log(LoggerMgr::kError, "e.cpp", 4, "%ls", L"\u00e9t\u00e9");  // EILSEQ
    Logger::Instance().Open(path, 1u << 31);
    Logger::Instance().Log(LoggerMgr::kDebug, "e.cpp", 5, "%d entries", 3);
    Logger::Instance().Log(LoggerMgr::kError, "e.cpp", 6, "%s", "still on");
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"INFO e.cpp:2 disk low", "DEBUG e.cpp:5 3 entries",
                                        "ERROR e.cpp:6 still on"}));
}

TEST_F(LoggerTest, EntriesOfEightThreadsNeverInterleave) {
    Logger::Instance().Open(path, LoggerMgr::kError);
    const int line = __LINE__ + 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < 100; ++n) {  // long lines, so a torn write would show
                ZARL_LOG(LoggerMgr::kError, "T%d N%d %s", t, n, std::string(200, 'a' + t).c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<int> next(8, 0);
    const std::string head = "ERROR " + Where(line) + "T";
    for (const std::string& entry : Entries()) {
        const int t = entry.size() > head.size() ? entry[head.size()] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < 8) << entry;
        // Whole, and each thread's entries in order.
        ASSERT_EQ(entry, head + std::to_string(t) + " N" + std::to_string(next[t]++) + " " +
                             std::string(200, static_cast<char>('a' + t)));
    }
    EXPECT_EQ(next, std::vector<int>(8, 100));
}

TEST_F(LoggerTest, OpenOnABadPathThrowsNamingItAndKeepsTheOldFile) {
    Logger::Instance().Open(path, LoggerMgr::kError);
    const std::string missing = ::testing::TempDir() + "no-such-dir-for-zarl/log.txt";
    try {
        Logger::Instance().Open(missing, LoggerMgr::kError);
        ADD_FAILURE() << "Open did not throw";
    } catch (const zarl::util::Exception& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    const int line = __LINE__ + 1;
    ZARL_LOG(LoggerMgr::kError, "still here");
    EXPECT_EQ(Entries(), std::vector<std::string>{"ERROR " + Where(line) + "still here"});
}

}  // namespace
