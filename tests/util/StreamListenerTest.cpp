// The endpoint file of a listening Unix socket: what may stand at its path, its
// permission bits, who removes it, and accepting.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <zarl/util/StreamListener.h>

#include "support/NoDescriptorLeft.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using zarl::test::WhatThrown;
using zarl::util::StreamListener;
using zarl::util::StreamSocket;

bool Exists(const std::string& path) {
    struct stat found {};
    return ::lstat(path.c_str(), &found) == 0;
}

// Runs `body` in a child process running as user and group 65534; false when the
// child cannot become that user (not root, or no such id in a user namespace).
bool AsOtherUser(const std::function<void()>& body) {
    return zarl::test::Forked(
               [&] { return ::setgid(65534) != 0 || ::setuid(65534) != 0 ? 2 : (body(), 0); }) == 0;
}

// What stands at the path decides: nothing, or a stale socket of this user (removed),
// gives a listener; anything else is refused, named, and left exactly as it was.
TEST(StreamListenerTest, NeverFollowsALinkAndRemovesOnlyItsOwnStaleSocket) {
    const zarl::test::ScratchDir dir;
    const std::string at = dir / "s.socket";
    const std::string prefix = "StreamListener: " + at;
    StreamListener live(dir / "live.socket");
    const std::string ownUid = std::to_string(::geteuid());
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string outcome;  // "" for a listener
    } cases[] = {
        {"nothing", [] {}, ""},
        {"own stale socket", [&] { zarl::test::MakeStaleSocket(at); }, ""},
        {"dangling link", [&] { ASSERT_EQ(::symlink((dir / "target").c_str(), at.c_str()), 0); },
         prefix + " is a symbolic link; it is neither followed nor removed"},
        {"link to a live server",
         [&] { ASSERT_EQ(::symlink((dir / "live.socket").c_str(), at.c_str()), 0); },
         prefix + " is a symbolic link; it is neither followed nor removed"},
        {"regular file", [&] { std::ofstream(at) << "keep me"; },
         prefix + " exists and is a regular file, not a socket; it is left as it is"},
        {"directory", [&] { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); },
         prefix + " exists and is a directory, not a socket; it is left as it is"},
        {"live server", [&] { ASSERT_EQ(::link((dir / "live.socket").c_str(), at.c_str()), 0); },
         prefix + " is in use by the server with pid " + std::to_string(::getpid()) + " (uid " +
             ownUid + ")"},
    };
    for (const Case& c : cases) {
        c.make();
        struct stat before {};
        ::lstat(at.c_str(), &before);
        if (c.outcome.empty()) {
            StreamListener listener(at);
            EXPECT_NO_THROW(StreamSocket::Connect(at, 5s)) << c.what;
        } else {
            EXPECT_EQ(WhatThrown([&] { StreamListener{at}; }), c.outcome) << c.what;
            struct stat after {};
            ASSERT_EQ(::lstat(at.c_str(), &after), 0) << c.what;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            EXPECT_FALSE(Exists(dir / "target")) << c.what;
            std::filesystem::remove(at);
        }
        EXPECT_FALSE(Exists(at)) << c.what;
    }
    EXPECT_NO_THROW(StreamSocket::Connect(dir / "live.socket", 5s));  // untouched

    // A stale socket of another user stays, whoever this process is (root included).
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    if (!AsOtherUser([&] { zarl::test::MakeStaleSocket(at); })) {
        GTEST_SKIP() << "cannot run a child as uid 65534 here";
    }
    EXPECT_EQ(WhatThrown([&] { StreamListener{at}; }),
              prefix + " is a stale socket of uid 65534; only its owner removes it (this " +
                  "process runs as uid " + ownUid + ")");
    EXPECT_TRUE(Exists(at));
}

// The file has exactly the bits asked for, whatever the umask; more than 0777 is
// refused.
TEST(StreamListenerTest, PermissionBitsAreExact) {
    const zarl::test::ScratchDir dir;
    const std::pair<mode_t, unsigned> cases[] = {
        {022, 0660}, {077, 0666}, {0, 0600}, {0, 0}, {027, 0777}};
    for (const auto& [mask, mode] : cases) {
        const mode_t saved = ::umask(mask);
        {
            StreamListener listener(dir / "s.socket", mode);
            struct stat made {};
            ASSERT_EQ(::lstat((dir / "s.socket").c_str(), &made), 0);
            EXPECT_EQ(made.st_mode & 07777, mode) << std::oct << mask << ' ' << mode;
        }
        ::umask(saved);
    }
    EXPECT_EQ(WhatThrown([&] { StreamListener(dir / "s.socket", 01777); }),
              "StreamListener: " + dir / "s.socket" + ": mode 01777 has bits beyond 0777");
    EXPECT_FALSE(Exists(dir / "s.socket"));
}

// Close removes the file it made, and nothing else: not a file put in its place, not
// from a moved-from listener, not from a child's copy.
TEST(StreamListenerTest, RemovesOnlyTheFileItMadeInTheProcessThatMadeIt) {
    const zarl::test::ScratchDir dir;
    const std::string at = dir / "s.socket";
    {
        StreamListener listener(at);
        ASSERT_TRUE(Exists(at));
    }
    EXPECT_FALSE(Exists(at));
    {
        StreamListener listener(at);
        std::filesystem::remove(at);
        std::ofstream(at) << "someone else's";
    }
    EXPECT_EQ(zarl::test::ReadFile(at), "someone else's");
    std::filesystem::remove(at);

    StreamListener first(at);
    StreamListener second = std::move(first);
    first.Close();
    EXPECT_TRUE(Exists(at));
    EXPECT_EQ(zarl::test::Forked([&] { return second.Close(), Exists(at) ? 0 : 1; }), 0);
    EXPECT_TRUE(Exists(at));
    EXPECT_NO_THROW(StreamSocket::Connect(at, 5s));
    second.Close();
    EXPECT_FALSE(Exists(at));
}

// Two servers starting on one path at once: exactly one of them gets it, and a client
// there reaches that one; the other is refused rather than left listening on a file
// that is gone.
TEST(StreamListenerTest, OfTwoStartingAtOnceExactlyOneListensAtThePath) {
    const zarl::test::ScratchDir dir;
    const std::string at = dir / "s.socket";
    for (int round = 0; round < 300; ++round) {
        std::optional<StreamListener> made[2];
        std::string refusal;
        std::atomic<int> ready{0};
        zarl::test::OnThreads(2, [&](int t) {
            for (++ready; ready.load() < 2;) {
            }
            try {
                made[t].emplace(at);
            } catch (const zarl::util::Exception& e) {
                refusal = e.what();
            }
        });
        ASSERT_EQ(made[0].has_value() + made[1].has_value(), 1) << "round " << round;
        EXPECT_PRED2(zarl::test::Contains, refusal, "StreamListener: " + at + " ");
        const StreamSocket client = StreamSocket::Connect(at, 5s);
        ASSERT_TRUE((made[0] ? made[0] : made[1])->Accept().has_value()) << "round " << round;
    }
}

// Accept gives nothing when nobody waits, a close-on-exec socket when one does; with
// no descriptor left it throws and the connection keeps waiting for the next call.
TEST(StreamListenerTest, AcceptWithoutBlockingAndWithoutDescriptors) {
    const zarl::test::ScratchDir dir;
    StreamListener listener(dir / "s.socket");
    EXPECT_TRUE((::fcntl(listener.GetDescriptor(), F_GETFL) & O_NONBLOCK) != 0);
    EXPECT_FALSE(listener.Accept().has_value());
    StreamSocket client = StreamSocket::Connect(dir / "s.socket", 5s);
#if !defined(__SANITIZE_ADDRESS__)  // UBSan's checks need descriptors of their own
    {
        const zarl::test::NoDescriptorLeft none;
        EXPECT_EQ(
            WhatThrown([&] { listener.Accept(); }),
            "StreamListener::Accept on " + dir / "s.socket" + " failed: " + std::strerror(EMFILE));
    }
#endif
    std::optional<StreamSocket> accepted = listener.Accept();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE((::fcntl(accepted->GetDescriptor(), F_GETFD) & FD_CLOEXEC) != 0);
    EXPECT_EQ(client.Write("x", 1), 1u);
    char byte = 0;
    EXPECT_EQ(accepted->Read(&byte, 1), 1u);
    listener.Close();
    EXPECT_EQ(WhatThrown([&] { listener.Accept(); }),
              "StreamListener::Accept on " + dir / "s.socket" + " failed: the listener is closed");
}

}  // namespace
