// Notifications end to end: real datagrams on 127.0.0.1:23457, real threads, and real
// child processes for exit, fork, unload and faults.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <zarl/core/Notify.h>
#include <zarl/core/Protocol.h>
#include <zarl/util/BroadcastSocket.h>

#include "support/NoDescriptorLeft.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using zarl::core::FlushNotifications;
using zarl::core::GetNotificationStats;
using zarl::core::Notify;
using Values = std::vector<std::string>;  // subsystem, name, mount point, path, content

std::string Expected(const Values& v) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><ZARLNotification Subsystem = ")" + v[0] +
           R"(" Name = ")" + v[1] + R"(" MountPoint = ")" + v[2] + R"(" Path = ")" + v[3] +
           R"(">)" + v[4] + "</ZARLNotification>";
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != text.npos; ++at, ++count) {
    }
    return count;
}

// Runs a helper program to its end; it must exit with status 0.
zarl::test::ChildResult RunHelper(Values args, const std::string& program = ZARL_NOTIFY_CHILD) {
    args.insert(args.begin(), program);
    zarl::test::ChildResult result = zarl::test::RunChild(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return result;
}

// Receives every datagram sent to 127.0.0.1:23457 on a thread of its own, so the kernel's
// receive buffer never overflows while a test or a child sends a burst.
class NotifyTest : public testing::Test {
  protected:
    NotifyTest() { socket.SetReceiveBufferSize(8 << 20); }
    ~NotifyTest() override {
        stopping = true;
        thread.join();
    }
    // Waits until at least `count` datagrams have arrived (for at most 30 s, only
    // against hangs), then returns all that arrived so far.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return datagrams.size() >= count; });
        return datagrams;
    }

  private:
    zarl::util::ServerBroadcastSocket socket{
        zarl::util::Socket::Address(zarl::core::ZARL_NOTIFICATION_PORT, "127.0.0.1")};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> datagrams;
    std::atomic<bool> stopping{false};
    std::thread thread{[this] {
        for (std::string buffer(65536, '\0'); !stopping;) {
            pollfd entry{socket.GetDescriptor(), POLLIN, 0};
            if (::poll(&entry, 1, 20) == 1) {
                const unsigned size = socket.Read(buffer.data(), 65536);
                const std::lock_guard<std::mutex> lock(mutex);
                datagrams.emplace_back(buffer, 0, size);
                arrived.notify_all();
            }
        }
    }};
};

// Each notification is one datagram of the text alone (no delimiter); values encoded,
// content as it is, one trailing slash off the mount point and the path only. Three
// threads notify at once: each notification arrives once, each thread's in its order.
TEST_F(NotifyTest, DeliversTheExactBytesOnceInEachThreadsOrder) {
    const std::pair<Values, Values> cases[] = {
        {{"Sub/", "Name/", "/shares/a/", "docs//", "<c/>/"},
         {"Sub/", "Name/", "/shares/a", "docs/", "<c/>/"}},
        {{"/", "n", "/", "/", ""}, {"/", "n", "/", "/", ""}},
        {{"a&b", "<n>", "\"q\"", "it's\t\n\r", "<x a=\"1\">&amp;</x>"},
         {"a&amp;b", "&lt;n&gt;", "&quot;q&quot;", "it&apos;s&#9;&#10;&#13;",
          "<x a=\"1\">&amp;</x>"}}};
    zarl::test::OnThreads(3, [&](int t) {
        const Values& v = cases[t].first;
        for (int i = 0; i < 200; ++i) {
            Notify(v[0], v[1], v[2], v[3], std::to_string(i) + v[4]);
        }
    });
    ASSERT_TRUE(FlushNotifications(std::chrono::milliseconds::max()));  // the longest too
    std::vector<int> next(3, 0);
    for (const std::string& text : WaitFor(600)) {
        const std::size_t t = text.find("Subsystem = \"Sub/") != text.npos ? 0
                              : text.find("Subsystem = \"/") != text.npos  ? 1
                                                                           : 2;
        Values v = cases[t].second;
        v[4] = std::to_string(next[t]++) + v[4];
        ASSERT_EQ(text, Expected(v));
    }
    EXPECT_EQ(next, std::vector<int>(3, 200));
}

// What could never be sent is refused by Notify itself and nothing is queued: 65,507
// bytes is the largest datagram, counted with the values encoded and the mount point
// without its trailing slash. Flush returns only once the datagrams have left:
// loopback delivery is synchronous, so each already waits on a socket nobody reads.
TEST(NotifyFlushTest, RefusalAtTheDoorAndFlushReturnsOnlyOnceTheDatagramsHaveLeft) {
    zarl::util::ServerBroadcastSocket socket(
        zarl::util::Socket::Address(zarl::core::ZARL_NOTIFICATION_PORT, "127.0.0.1"));
    EXPECT_TRUE(FlushNotifications(0ms));
    const std::string fits(65507 - 126 - 5, 'x');
    const Values refused[] = {{"s", "n", "/m", "p", fits + "x"},
                              {"&", "n", "/m", "p", fits},
                              {"s", "n", "/m", "p", std::string("a\0b", 3)}};
    for (const Values& v : refused) {
        EXPECT_THROW(Notify(v[0], v[1], v[2], v[3], v[4]), zarl::util::Exception) << v[3];
    }
    EXPECT_EQ(zarl::test::WhatThrown([] { Notify("s", "n", "/m", "p\x01", ""); }),
              "Path: byte 0x01 at offset 1 cannot be carried by XML 1.0");
    Notify("s", "n", "/m/", "p", fits);
    Notify("s", "n", "/m/", "p", "last");
    ASSERT_TRUE(FlushNotifications(60s));
    for (const std::string& content : {fits, std::string("last")}) {
        std::string buffer(65536, '\0');
        ASSERT_TRUE(socket.IsDataAvailable(nullptr));
        EXPECT_EQ(buffer.substr(0, socket.Read(buffer.data(), 65536)),
                  Expected({"s", "n", "/m", "p", content}));
    }
}

// Holds the notification worker in the program's log sink, as a log that stalls would:
// a delivery fails for want of a descriptor, and the worker logs that. Keeps every
// entry.
class StalledLog {
  public:
    StalledLog() {
        // The first delivery and traceback need descriptors (the sanitizers' runtime,
        // the reader of the binaries): made while there are some.
        Notify("Sub", "Warmup", "/m", "p", "");
        FlushNotifications(30s);
        (void)zarl::util::Exception("warm-up").Report();
        zarl::test::Logger::Instance().SetSink(
            [this](unsigned, const char*, unsigned, std::string_view message) {
                std::unique_lock<std::mutex> lock(mutex);
                entries.append(message) += '\n';
                changed.notify_all();
                if (message.find("Too many open files") != message.npos) {
                    held = true;
                    changed.wait_for(lock, 30s,
                                     [this] { return !held; });  // 30 s: only against hangs
                }
            },
            zarl::util::LoggerMgr::kError);
    }
    ~StalledLog() {
        Release();
        zarl::test::Logger::Instance().Close();
    }

    // Returns once the worker is held; its notification counts as waiting until then.
    void Hold() {
        const zarl::test::NoDescriptorLeft starved;
        Notify("Sub", "Held", "/m", "p", "");
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 30s, [this] { return held; }));
    }
    void Release() {
        const std::lock_guard<std::mutex> lock(mutex);
        held = false;
        changed.notify_all();
    }
    std::string Entries() {
        const std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::string entries;  // one a line
};

// While the worker is held, notifications wait until their bytes (each its values and
// 160) reach the limit; Notify returns at once for the rest and counts them as
// overflowed. Each of two episodes is one log entry, written once the queue has
// drained to half the limit; what was queued is delivered in order, and so is what
// comes after.
TEST_F(NotifyTest, ABoundedQueueCountsOverflowsAndLogsOneEntryPerEpisode) {
    constexpr std::size_t kLimit = 131072;
    EXPECT_PRED2(zarl::test::Contains,
                 zarl::test::WhatThrown([] { zarl::core::SetNotificationQueueLimit(kLimit - 1); }),
                 "131071 bytes is below the smallest limit, 131072 bytes");
    zarl::core::SetNotificationQueueLimit(kLimit);
    struct DefaultLimit {
        ~DefaultLimit() { zarl::core::SetNotificationQueueLimit(8 << 20); }
    } const restore;
    StalledLog log;  // its warm-up is delivered first
    std::vector<std::string> expected{Expected({"Sub", "Warmup", "/m", "p", ""})};
    const std::string content(1000, 'x');
    const std::size_t held = 3 + 4 + 2 + 1 + 160;         // Sub Held /m p
    const std::size_t each = 3 + 4 + 2 + 1 + 1003 + 160;  // Sub Full /m p 000xxx...
    const std::size_t fit = (kLimit - held) / each;
    for (int episode = 0; episode < 2; ++episode) {
        const zarl::core::NotificationStats before = GetNotificationStats();
        log.Hold();
        for (std::size_t i = 0; i < 200; ++i) {
            std::string index = std::to_string(1000 + i).substr(1);
            Notify("Sub", "Full", "/m", "p", index + content);
            if (i < fit) {
                expected.push_back(Expected({"Sub", "Full", "/m", "p", index + content}));
            }
        }
        const zarl::core::NotificationStats during = GetNotificationStats();
        EXPECT_EQ(during.submitted - before.submitted, 1 + fit);
        EXPECT_EQ(during.overflowed - before.overflowed, 200 - fit);
        log.Release();
        ASSERT_TRUE(FlushNotifications(30s));
    }
    Notify("Sub", "After", "/m", "p", "");
    expected.push_back(Expected({"Sub", "After", "/m", "p", ""}));
    ASSERT_TRUE(FlushNotifications(30s));
    const std::vector<std::string> received = WaitFor(expected.size());
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(received[i] == expected[i]) << "datagram " << i << ": " << received[i];
    }
    const std::string entries = log.Entries();
    EXPECT_EQ(CountOf(entries, "not queued"), 2u) << entries;
    EXPECT_EQ(CountOf(entries, "; " + std::to_string(200 - fit) + " notification(s) "), 2u);
}

// Whatever was queued leaves when main returns, when exit() is called, and before an
// _exit() after a flush; a destructor that runs after the queue's still gets its
// notification out.
TEST_F(NotifyTest, NotificationsLeaveAtEveryKindOfExit) {
    for (const char* end : {"return", "exit", "flush"}) {
        RunHelper({"burst", "100", end});
    }
    RunHelper({"late"});
    const auto received = WaitFor(302);
    ASSERT_EQ(received.size(), 302u);
    EXPECT_EQ(received[299], Expected({"Child", "Burst", "/m", "p", "99"}));
    EXPECT_EQ(received[301], Expected({"Child", "Late", "/m", "p", "from a destructor"}));
}

// A plug-in host unloads the library while its worker logs failures: no crash, one
// worker over all the cycles, and each notification either sent or logged.
TEST_F(NotifyTest, UnloadingWhileTheWorkerFailsIsSafe) {
    const std::string err = RunHelper({ZARL_DLOPEN_PLUGIN, "20"}, ZARL_DLOPEN_CHILD).err;
    const std::size_t sent = 80 - CountOf(err, "Too many open files");
    EXPECT_EQ(WaitFor(sent).size(), sent) << err;
}

// Children forked while the parent's threads notify, flush and log: each child's
// notification arrives once, no child hangs, and no child repeats the parent's GUIDs.
TEST_F(NotifyTest, ForkedChildrenHaveNotificationsOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // GCC 12's sanitizer runtimes are not fork-safe themselves: a child of a threaded
    // parent can block for good in their allocator, whatever the library does.
    GTEST_SKIP() << "the sanitizer runtime cannot fork a threaded process safely";
#endif
    const std::size_t busy = std::stoul(RunHelper({"fork", "20"}).out);
    const auto received = WaitFor(busy + 20);
    ASSERT_EQ(received.size(), busy + 20);
    for (int i = 0; i < 20; ++i) {
        const std::string text = Expected({"Child", "Forked", "/m", "p", std::to_string(i)});
        EXPECT_EQ(std::count(received.begin(), received.end(), text), 1) << i;
    }
}

// Before the fault one is delivered, during it three fail (each logged with its
// traceback, on one line), after it one is delivered; with the logger inactive no trace is left.
// Logging to a pipe whose reader has gone, from the worker and from the caller's
// thread, drops the entries instead of killing the process with SIGPIPE.
TEST_F(NotifyTest, FailedDeliveriesAreLoggedOnceEachAndNeverKill) {
    const std::string log = testing::TempDir() + "notify-rlimit" + std::to_string(::getpid());
    EXPECT_EQ(RunHelper({"rlimit", log}).out, "5 2 3 0\n");
    EXPECT_EQ(WaitFor(2), (Values{Expected({"Child", "Warmup", "/m", "p", ""}),
                                  Expected({"Child", "Recovered", "/m", "p", ""})}));
    const std::string entries = zarl::test::ReadFile(log);
    ::unlink(log.c_str());
    for (const char* part : {" ERROR ", "Too many open files", "\\nTraceback:\\n", "\n"}) {
        EXPECT_EQ(CountOf(entries, part), 3u) << entries;  // one line each
    }
    EXPECT_EQ(RunHelper({"silent"}).err, "");
    RunHelper({"sigpipe"});  // logging to a pipe without a reader drops entries, no SIGPIPE
}

}  // namespace
