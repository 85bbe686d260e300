// Unix stream sockets: every byte written, the end of the stream, deadlines, peers,
// connect failures, adopted descriptors, and the message writer on a stream.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <zarl/util/MessageWriter.h>
#include <zarl/util/StreamListener.h>
#include <zarl/util/StreamSocket.h>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using zarl::test::Contains;
using zarl::test::WhatThrown;
using zarl::util::StreamListener;
using zarl::util::StreamSocket;

// A connected pair made through a listener at a fresh path.
struct Pair {
    zarl::test::ScratchDir dir;
    StreamListener listener{dir / "s.socket"};
    StreamSocket client = StreamSocket::Connect(dir / "s.socket", 5s);
    StreamSocket server = *listener.Accept();
};

// Reads until the end of the stream.
std::string ReadAll(StreamSocket& socket) {
    std::string all;
    char buffer[65536];
    while (const unsigned int count = socket.Read(buffer, sizeof buffer)) {
        all.append(buffer, count);
    }
    return all;
}

bool CloseOnExec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// 8 MiB in one Write through a small send buffer arrive whole and in order, blocking
// or not (the non-blocking side waits for room); Read gives 0 at the end. The peer's
// credentials are this process's. After the peer has gone, a Write throws EPIPE naming
// the path instead of raising SIGPIPE (which would end this test program).
TEST(StreamSocketTest, WritesEveryByteAndEndsTheStreamWithoutSigpipe) {
    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 % 251);
    }
    for (const bool nonBlocking : {false, true}) {
        Pair pair;
        const int size = 4096;
        ::setsockopt(pair.client.GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (nonBlocking) {
            ::fcntl(pair.client.GetDescriptor(), F_SETFL, O_NONBLOCK);
        }
        std::string received;
        std::thread reader([&] { received = ReadAll(pair.server); });
        EXPECT_EQ(pair.client.Write(big.data(), big.size()), big.size());
        pair.client.Close();
        reader.join();
        EXPECT_TRUE(received == big) << received.size();
        const zarl::util::PeerCredentials peer = pair.server.GetPeerCredentials();
        EXPECT_EQ(peer.pid, ::getpid());
        EXPECT_EQ(peer.uid, ::geteuid());
        EXPECT_EQ(peer.gid, ::getegid());
        EXPECT_EQ(pair.server.GetPath(), pair.dir / "s.socket");
        std::thread([&] {
            EXPECT_EQ(WhatThrown([&] { pair.server.Write("x", 1); }),
                      "StreamSocket::Write of 1 bytes to " + pair.dir / "s.socket" +
                          " failed: " + std::strerror(EPIPE));
        }).join();
    }
}

// A read with a deadline gives nothing in time (0 only looks), then the bytes, then 0
// at the end of the stream. A write with a deadline to a peer that never reads sends
// what fits and returns.
TEST(StreamSocketTest, DeadlinesOnReadAndWrite) {
    Pair pair;
    char buffer[16];
    for (const auto timeout : {0ms, -5ms, 50ms}) {
        EXPECT_FALSE(pair.server.Read(buffer, sizeof buffer, timeout).has_value());
    }
    pair.client.Write("abc", 3);
    EXPECT_EQ(pair.server.Read(buffer, sizeof buffer, 5s), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    const std::string big(8 << 20, 'x');
    const unsigned int sent = pair.server.Write(big.data(), big.size(), 50ms);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());
    pair.server.Close();
    EXPECT_EQ(ReadAll(pair.client).size(), sent);
    EXPECT_EQ(pair.client.Read(buffer, sizeof buffer, 0ms), 0u);
}

// Connect names the path and the cause. A listener that accepts nothing and whose
// backlog is full makes Connect wait for the timeout, or not at all with 0.
TEST(StreamSocketTest, ConnectFailuresNameThePathAndTheCause) {
    const zarl::test::ScratchDir dir;
    const std::string missing = dir / "missing.socket";
    EXPECT_EQ(WhatThrown([&] { StreamSocket::Connect(missing, 1s); }),
              "StreamSocket::Connect to " + missing + " failed: " + std::strerror(ENOENT));
    zarl::test::MakeStaleSocket(dir / "stale.socket");
    EXPECT_EQ(WhatThrown([&] { StreamSocket::Connect(dir / "stale.socket", 1s); }),
              "StreamSocket::Connect to " + dir / "stale.socket" +
                  " failed: " + std::strerror(ECONNREFUSED));
    const std::string tooLong(108, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"", "StreamSocket::Connect: the socket path is empty"},
        {std::string("/tmp/a\0b", 8), "the socket path \"/tmp/a\\x00b\" holds a NUL byte"},
        {tooLong, "is 108 bytes long; at most 107 fit a socket address"}};
    for (const auto& [path, message] : cases) {
        EXPECT_PRED2(Contains, WhatThrown([&] { StreamSocket::Connect(path, 1s); }), message);
    }
    StreamListener full(dir / "full.socket", StreamListener::kDefaultMode, 0);
    std::vector<StreamSocket> waiting;
    std::string outcome;
    while ((outcome = WhatThrown([&] {
                waiting.push_back(StreamSocket::Connect(dir / "full.socket", 0ms));
            })) == "no exception" &&
           waiting.size() < 100) {
    }
    EXPECT_EQ(outcome, "StreamSocket::Connect to " + dir / "full.socket" +
                           " failed: its backlog of waiting connections stayed full for 0 ms");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_PRED2(Contains, WhatThrown([&] { StreamSocket::Connect(dir / "full.socket", 1s); }),
                 "stayed full for 1000 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(full.Accept().has_value());  // room again: the next one gets in
    EXPECT_NO_THROW(StreamSocket::Connect(dir / "full.socket", 5s));
}

// Adopt takes a connected Unix stream socket, makes it close-on-exec and names it;
// anything else is refused with the reason and left open as it was.
TEST(StreamSocketTest, AdoptTakesOnlyAConnectedUnixStreamSocket) {
    Pair pair;
    const int copy = ::dup(pair.client.GetDescriptor());
    ASSERT_FALSE(CloseOnExec(copy));
    StreamSocket adopted = StreamSocket::Adopt(copy);
    EXPECT_TRUE(CloseOnExec(copy));
    EXPECT_EQ(adopted.GetPath(), pair.dir / "s.socket");
    EXPECT_EQ(adopted.Write("hi", 2), 2u);
    char buffer[2];
    EXPECT_EQ(pair.server.Read(buffer, 2), 2u);
    StreamSocket moved = std::move(adopted);
    EXPECT_FALSE(adopted.IsOpen());
    EXPECT_EQ(moved.GetDescriptor(), copy);

    int unnamed[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unnamed), 0);
    EXPECT_EQ(StreamSocket::Adopt(unnamed[0]).GetPath(), "an unnamed Unix socket");
    ::close(unnamed[1]);

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int refused[] = {pipeEnds[0], ::socket(AF_INET, SOCK_STREAM, 0),
                           ::socket(AF_UNIX, SOCK_DGRAM, 0), ::socket(AF_UNIX, SOCK_STREAM, 0)};
    const std::string reasons[] = {
        std::string(" is not a socket: ") + std::strerror(ENOTSOCK),
        " is not a Unix socket (address family 2)", " is not a stream socket",
        std::string(" is not a connected socket: ") + std::strerror(ENOTCONN)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(WhatThrown([&] { StreamSocket::Adopt(refused[i]); }),
                  "StreamSocket::Adopt: descriptor " + std::to_string(refused[i]) + reasons[i]);
        EXPECT_FALSE(CloseOnExec(refused[i]));  // untouched, still open
        EXPECT_EQ(::close(refused[i]), 0);
    }
    ::close(pipeEnds[1]);
}

// A socket whose Write takes one byte per call, as a stream may.
class OneByteAtATime : public zarl::util::Socket {
  public:
    unsigned int Write(const void* buffer, unsigned int size) override {
        if (size > 0) {
            taken += *static_cast<const char*>(buffer) == '\0' ? '0' : '.';
        }
        return size > 0 ? 1 : 0;
    }
    std::string taken;
};

// The message writer writes the whole text and the whole delimiter, however few bytes
// the socket takes per call.
TEST(StreamSocketTest, MessageWriterWritesTheWholeDelimiter) {
    OneByteAtATime trickle;
    const zarl::util::MessageWriter slow(trickle);
    EXPECT_EQ(slow.Write("ab", 2), 2u);
    EXPECT_EQ(slow.WriteDelimiter(), 4u);
    EXPECT_EQ(trickle.taken, "..0000");
}

}  // namespace
