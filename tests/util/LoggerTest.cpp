// The logger: entry format in UTC, levels, failed opens, whole entries from many threads,
// syslog records; and a log that stops reading: entries dropped rather than waited for,
// counted and summarised, a process that exits all the same, a sink that hangs or forks.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <regex>

#include <zarl/util/JobQueue.h>
#include <zarl/util/LoggerMgr.h>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using zarl::test::Logger;
using zarl::test::WhatThrown;
using zarl::util::LoggerMgr;

class LoggerTest : public zarl::test::LogFile {
  protected:
    // Runs `body` in a child made by fork() and returns what it returned, or how the
    // child ended otherwise ("killed by signal 14": it hung).
    std::string InChild(const std::function<std::string()>& body) {
        const int status = zarl::test::Forked([&]() -> int {
            ::alarm(60);  // only against hangs
            const std::string out = body();
            std::ofstream(path, std::ios::binary) << out;
            std::exit(0);  // not _exit(): a coverage build writes the child's counts at exit
        });
        return status == 0  ? Text()
               : status < 0 ? "killed by signal " + std::to_string(-status)
                            : "exit status " + std::to_string(status);
    }
};

std::uint64_t Dropped() {
    return Logger::Instance().GetDroppedCount();
}

// `text` without the timestamps of its entries, and with the logger's own file and line
// (those of a count of dropped entries) as "LoggerMgr.cpp:N".
std::string Plain(const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    std::string plain = std::regex_replace(text, stamp, "");
    const std::string own = "LoggerMgr.cpp:";
    for (std::size_t at = 0; (at = plain.find(own, at)) != std::string::npos;) {
        const std::size_t from = plain.find_last_of(" |\n", at) + 1;
        const std::size_t to = plain.find_first_not_of("0123456789", at + own.size());
        plain.replace(from, to - from, own + 'N');
        at = from + own.size() + 1;
    }
    return plain;
}

// The count of dropped entries that goes out before the next entry, as the sink gets it.
std::string DroppedBefore(int count) {
    return "LoggerMgr: " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
           " dropped before this one (the log stalled or failed)";
}

// What waits in the non-blocking pipe or socket `fd`, each read (a datagram) followed by
// `end`.
std::string Drain(int fd, const std::string& end = "") {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n)) += end;
    }
    return text;
}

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
    EXPECT_PRED2(zarl::test::Contains,
                 WhatThrown([&] { Logger::Instance().Open(missing, LoggerMgr::kError); }), missing);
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
// logs itself is dropped unseen; one it throws on is dropped and counted, and the sink
// gets the count first thing next; after Close() it is never called.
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
    const std::uint64_t before = Dropped();
    const int line = __LINE__ + 1;
    ZARL_LOG(LoggerMgr::kError, "a\\\nb %d\n\n", 1);
    Logger::Instance().Log(LoggerMgr::kWarning, "w.cpp", 7, "throw");
    Logger::Instance().Log(LoggerMgr::kInfo, "i.cpp", 8, "above the level");
    Logger::Instance().Log(LoggerMgr::kWarning, "w.cpp", 9, "%s", "after the throw");
    EXPECT_EQ(Dropped() - before, 1u);
    Logger::Instance().Close();
    Logger::Instance().Log(LoggerMgr::kError, "e.cpp", 10, "closed");
    EXPECT_EQ(Plain(got), "1 " + Where(line) + "a\\\nb 1|2 w.cpp:7 throw|1 LoggerMgr.cpp:N " +
                              DroppedBefore(1) + "|2 w.cpp:9 after the throw|");
}

// Standard error a pipe that nobody reads, with room for one page: a thread's entries
// return, and the description that standard error shares stays blocking. The first
// entry, larger than the room, goes out in part; the next ones are refused until its
// rest has gone, dropped and counted. Once the reader drains the pipe, the rest goes
// out first, then one entry that says how many were lost, then the next entry. Entries
// follow descriptor 2 to another pipe, where one that finds no room at all is dropped
// whole; the description of its own (descriptor 0 here) goes at Close().
TEST_F(LoggerTest, FullStderrPipeKeepsEntriesWholeAndCountsTheDropped) {
    const std::string got = InChild([] {
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0 ||
            ::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 ||
            ::fcntl(ends[1], F_SETPIPE_SZ, 16 * 4096) != 16 * 4096) {
            return std::string("no pipe");
        }
        // 15 of its 16 pages filled through a description of its own, the shared one
        // left as it is.
        const int filler =
            ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
        const std::string page(4096, 'x');
        for (int i = 0; i < 15; ++i) {
            (void)!::write(filler, page.data(), page.size());
        }
        ::close(STDIN_FILENO);
        Logger::Instance().OpenStderr(LoggerMgr::kError);
        const std::uint64_t before = Dropped();
        std::thread([] {
            Logger::Instance().Log(LoggerMgr::kError, "f", 1, "%s",
                                   std::string(10000, 'b').c_str());
            Logger::Instance().Log(LoggerMgr::kError, "f", 2, "lost");
            Logger::Instance().Log(LoggerMgr::kError, "f", 3, "lost");
        }).join();
        const std::string counted = std::to_string(Dropped() - before) + " dropped, " +
                                    (::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK ? "non-" : "") +
                                    "blocking|";
        const std::string drained = Drain(ends[0]);
        Logger::Instance().Log(LoggerMgr::kError, "f", 4, "kept");
        int other[2];  // descriptor 2 made another pipe, of one page and full
        if (::pipe2(other, O_NONBLOCK) != 0 || ::fcntl(other[1], F_SETPIPE_SZ, 4096) != 4096 ||
            ::write(other[1], page.data(), 4096) != 4096 || ::dup2(other[1], STDERR_FILENO) < 0) {
            return std::string("no second pipe");
        }
        Logger::Instance().Log(LoggerMgr::kError, "f", 5, "lost");
        Drain(other[0]);
        Logger::Instance().Log(LoggerMgr::kError, "f", 6, "followed");
        Logger::Instance().Close();
        return counted + drained.substr(15 * 4096) + Drain(ends[0]) + "|" + Drain(other[0]) +
               (::fcntl(STDIN_FILENO, F_GETFD) < 0 ? "" : "descriptor 0 left open");
    });
    EXPECT_EQ(Plain(got), "2 dropped, blocking|ERROR f:1 " + std::string(10000, 'b') +
                              "\nERROR LoggerMgr.cpp:N " + DroppedBefore(2) +
                              "\nERROR f:4 kept\n|ERROR LoggerMgr.cpp:N " + DroppedBefore(1) +
                              "\nERROR f:6 followed\n");
}

// A sink call that hangs holds no other thread up: another thread's entry waits for it
// for a bounded time, a queue's Stop() that gives up on it logs so without waiting at
// all. Both are counted, and the sink gets the count once it has returned.
TEST_F(LoggerTest, ASinkThatHangsHoldsUpNoOtherThread) {
    std::atomic<bool> hanging{false}, release{false}, returned{false};
    std::string got;  // written under the logger's lock, read after taking it
    Logger::Instance().SetSink(
        [&](unsigned, const char*, unsigned, std::string_view message) {
            for (hanging = message == "hang"; hanging && !release;) {
                std::this_thread::sleep_for(1ms);
            }
            got += std::string(message) + '|';
        },
        LoggerMgr::kError);
    struct Hanging : zarl::util::JobQueue::Job {
        explicit Hanging(std::atomic<bool>& done) : returned(done) {}
        std::string GetId() const override { return "hanging"; }
        void Execute(const volatile bool& /*stop*/) override {
            ZARL_LOG(LoggerMgr::kError, "hang");
            returned = true;
        }
        std::atomic<bool>& returned;
    };
    const std::uint64_t before = Dropped();
    auto queue = std::make_unique<zarl::util::JobQueue>(1, 0);
    queue->SetGracePeriod(10ms);
    queue->Enq(std::make_unique<Hanging>(returned));
    ASSERT_TRUE(zarl::test::Eventually([&] { return hanging.load(); }));
    auto others = std::async(std::launch::async, [&queue] {
        ZARL_LOG(LoggerMgr::kError, "from another thread");
        queue->Stop();  // leaves the worker running, and logs that
    });
    EXPECT_EQ(others.wait_for(30s), std::future_status::ready);
    release = true;
    others.get();
    EXPECT_TRUE(zarl::test::Eventually([&] { return returned.load(); }));
    EXPECT_EQ(Dropped() - before, 2u);
    ZARL_LOG(LoggerMgr::kError, "after");
    EXPECT_EQ(Plain(got), "hang|" + DroppedBefore(2) + "|after|");
}

// A sink may fork: the child leaves the sink call it was made in and then logs like any
// process, while the parent's call waits for it. It may not change the destination:
// that throws rather than waiting for the sink's own call to end.
TEST_F(LoggerTest, ASinkMayForkButNotChangeTheDestination) {
    const std::string got = InChild([this] {
        const pid_t parent = ::getpid();
        Logger::Instance().SetSink(
            [&](unsigned, const char*, unsigned, std::string_view message) {
                std::ofstream note(path, std::ios::app);
                note << (::getpid() == parent ? "parent: " : "child: ") << message << std::endl;
                if (message == "close") {
                    note << WhatThrown([] { Logger::Instance().Close(); }) << '\n';
                }
                int status = -1;
                if (pid_t child = -1; message == "fork" && (child = ::fork()) > 0) {
                    ::waitpid(child, &status, 0);
                    note << "child status " << status << '\n';
                }
            },
            LoggerMgr::kError);
        ZARL_LOG(LoggerMgr::kError, "fork");
        if (::getpid() != parent) {
            ZARL_LOG(LoggerMgr::kError, "from the child");
            std::exit(0);
        }
        ZARL_LOG(LoggerMgr::kError, "close");
        return zarl::test::ReadFile(path);
    });
    EXPECT_EQ(got,
              "parent: fork\nchild: from the child\nchild status 0\nparent: close\n"
              "LoggerMgr: the destination cannot be changed from inside the sink\n");
}

// Records as a syslog collector gets them, one per entry at the level's priority with
// the local time and the process's id; after the collector restarts, on its new socket;
// while it does not read, dropped, then counted in one record. In a child whose /dev is
// a tmpfs of its own (a private mount namespace) with a socket at /dev/log.
TEST_F(LoggerTest, SyslogRecordsACollectorThatRestartsAndOneThatStalls) {
    const std::string got = InChild([] {
        ::setenv("TZ", "ZZZ-7", 1);  // local time seven hours ahead of UTC
        ::tzset();
        const sockaddr_un address{AF_UNIX, "/dev/log"};
        if ((::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
            std::exit(77);
        }
        const auto collector = [&address] {
            ::unlink(address.sun_path);
            const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            return fd;
        };
        const std::string firstHour = UtcHour();
        // Each record with its "Mmm dd hh:mm:ss " in the local time left out, and this
        // process's id as PID.
        const auto records = [&firstHour](int fd) {
            std::string hours;
            for (const std::string& utc : {firstHour, UtcHour()}) {
                const int local = (std::stoi(utc.substr(11)) + 7) % 24;
                hours += (local < 10 ? "|0" : "|") + std::to_string(local);
            }
            const std::regex stamp(">[A-Z][a-z]{2} [ \\d]\\d (" + hours.substr(1) +
                                   "):\\d\\d:\\d\\d ");
            const std::regex pid("\\[" + std::to_string(::getpid()) + "\\]");
            return std::regex_replace(std::regex_replace(Drain(fd, "|"), stamp, ">"), pid, "[PID]");
        };
        int fd = collector();
        Logger::Instance().OpenSyslog("zarl-test", 5);
        for (unsigned level = 1; level <= 6; ++level) {
            Logger::Instance().Log(level, "s.cpp", 1, "L\nmore\n");
        }
        std::string got = records(fd);
        ::close(fd);
        fd = collector();  // the collector restarts
        Logger::Instance().Log(LoggerMgr::kError, "s.cpp", 2, "restarted");
        got += records(fd);
        const std::uint64_t before = Dropped();
        for (int i = 0; i < 100000 && Dropped() == before; ++i) {
            Logger::Instance().Log(LoggerMgr::kError, "s.cpp", 3, "filling");
        }
        Logger::Instance().Log(LoggerMgr::kError, "s.cpp", 4, "lost");
        got += std::to_string(Dropped() - before) + " dropped|";
        Drain(fd);
        Logger::Instance().Log(LoggerMgr::kError, "s.cpp", 5, "back");
        return got + records(fd);
    });
    if (got == "exit status 77") {
        GTEST_SKIP() << "no private mount namespace with a tmpfs /dev here";
    }
    std::string expected;
    for (const std::string priority : {"11", "12", "14", "15", "15"}) {  // LOG_USER, ERR...DEBUG
        expected += "<" + priority + ">zarl-test[PID]: s.cpp:1 L\nmore|";
    }
    expected +=
        "<11>zarl-test[PID]: s.cpp:2 restarted|2 dropped|<11>zarl-test[PID]: "
        "LoggerMgr.cpp:N " +
        DroppedBefore(2) + "|<11>zarl-test[PID]: s.cpp:5 back|";
    EXPECT_EQ(Plain(got), expected);
}

// A process whose log has stalled while 2,000 of its deliveries fail and are logged
// still exits: standard error a full pipe, or /dev/log a socket that nobody reads.
TEST(LoggerExitTest, AProcessWhoseLogStallsExits) {
    for (const char* mode : {"stderr", "syslog"}) {
        const zarl::test::ChildResult result = zarl::test::RunChild({ZARL_LOG_STALL_CHILD, mode});
        if (result.status == 77) {
            GTEST_SKIP() << "no network and mount namespaces of its own for the child here";
        }
        EXPECT_EQ(result.status, 0) << mode << " (-1: killed, its exit hung) " << result.err;
    }
}

}  // namespace
