// The logger: entry format in UTC, levels, failed opens, whole entries from many threads.

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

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
    ZARL_LOG(LoggerMgr::kWarning, "ends with its own newline\n\n");
    ZARL_LOG(LoggerMgr::kWarning, "C:\\x\r\n%s", "y");  // one line: \n, \r, \\ escaped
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
                                        "WARNING " + Where(line + 2) + "C:\\\\x\\r\\ny",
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

// The sink gets each entry up to its level exactly, under the logger's lock: an entry it
// logs itself is dropped, one it throws on is lost, after Close() it is never called.
TEST_F(LoggerTest, SinkGetsLevelFileLineAndMessage) {
    std::string got;
    Logger::Instance().SetSink(
        [&got](unsigned level, const char* file, unsigned line, std::string_view message) {
            got += std::to_string(level) + ' ' + file + ':' + std::to_string(line) + ' ' +
                   std::string(message) + '|';
            ZARL_LOG(LoggerMgr::kError, "from the sink");
            if (message == "throw") {
                throw 1;
            }
        },
        LoggerMgr::kWarning);
    const int line = __LINE__ + 1;
    ZARL_LOG(LoggerMgr::kError, "a\\\nb %d\n\n", 1);
    Logger::Instance().Log(LoggerMgr::kWarning, "w.cpp", 7, "throw");
    Logger::Instance().Log(LoggerMgr::kInfo, "i.cpp", 8, "above the level");
    Logger::Instance().Log(LoggerMgr::kWarning, "w.cpp", 9, "%s", "after the throw");
    Logger::Instance().Close();
    Logger::Instance().Log(LoggerMgr::kError, "e.cpp", 10, "closed");
    EXPECT_EQ(got, "1 " + Where(line) + "a\\\nb 1|2 w.cpp:7 throw|2 w.cpp:9 after the throw|");
}

// Records as a syslog daemon gets them, one per entry at the level's priority: in a child
// whose /dev is a tmpfs of its own (a private mount namespace) with a socket at /dev/log.
TEST_F(LoggerTest, SyslogGetsOneRecordPerEntryAtItsPriority) {
    const pid_t child = ::fork();
    if (child == 0) {
        const sockaddr_un address{AF_UNIX, "/dev/log"};
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        if ((::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(2);
        }
        Logger::Instance().OpenSyslog("zarl-test", 5);
        for (unsigned level = 1; level <= 6; ++level) {
            Logger::Instance().Log(level, "s.cpp", 1, "L\nmore\n");
        }
        std::string records;
        char record[256];  // "<priority>Mmm dd hh:mm:ss ident[pid]: text", without the time
        for (ssize_t n; (n = ::recv(fd, record, sizeof record, MSG_DONTWAIT)) > 0;) {
            const std::string text(record, static_cast<std::size_t>(n));
            records += text.substr(0, text.find('>') + 1) + text.substr(text.find('>') + 17) + '|';
        }
        std::ofstream(path, std::ios::binary) << records;
        std::exit(0);  // not _exit(): a coverage build writes the child's counts at exit
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs /dev here";
    }
    std::string expected;
    for (const std::string priority : {"11", "12", "14", "15", "15"}) {  // LOG_USER, ERR...DEBUG
        expected += "<" + priority + ">zarl-test[" + std::to_string(child) + "]: s.cpp:1 L\nmore|";
    }
    EXPECT_EQ(Text(), expected);
}

}  // namespace
