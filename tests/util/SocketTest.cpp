// UDP sockets and message writers: exact bytes, size limit, addresses, kernel refusals.

#include <zarl/util/BroadcastSocket.h>
#include <zarl/util/Exception.h>
#include <zarl/util/MessageWriter.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/NoDescriptorLeft.h"

namespace {

using zarl::util::BroadcastMessageWriter;
using zarl::util::ClientBroadcastSocket;
using zarl::util::Exception;
using zarl::util::MessageWriter;
using zarl::util::ServerBroadcastSocket;
using zarl::util::Socket;

// The text of the Exception that `action` throws.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int OpenDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (::readdir(dir) != nullptr) {
        ++count;
    }
    ::closedir(dir);
    return count;
}

// A receiver on an ephemeral loopback port and a sender connected to it.
struct Loopback : ::testing::Test {
    // Waits (only against hangs) for the next datagram, checks that IsDataAvailable
    // announced its size, and returns its first `size` bytes.
    std::string Receive(unsigned int size = Socket::kMaxDatagramSize + 1) {
        pollfd entry{receiver.GetDescriptor(), POLLIN, 0};
        unsigned long long announced = 99;
        if (::poll(&entry, 1, 5000) != 1 || !receiver.IsDataAvailable(&announced)) {
            return "nothing arrived";
        }
        std::vector<char> buffer(size);
        const unsigned int got = receiver.Read(buffer.data(), size);
        EXPECT_EQ(got, std::min<unsigned long long>(announced, size));
        return std::string(buffer.data(), got);
    }
    // Datagrams of one sender arrive in order: a marker next proves nothing else came.
    void ExpectNothingMore() {
        ASSERT_EQ(sender.Write("marker", 6), 6u);
        EXPECT_EQ(Receive(), "marker");
    }
    ServerBroadcastSocket receiver{Socket::Address(0, "127.0.0.1")};
    ClientBroadcastSocket sender{receiver.GetLocalAddress(), true};
};

TEST_F(Loopback, WritesAndWritersSendExactlyTheirBytes) {
    std::string everyByte(256, '\0');
    std::iota(everyByte.begin(), everyByte.end(), '\0');
    const MessageWriter plain(sender);
    const BroadcastMessageWriter broadcast(sender);
    for (const std::string& text : {std::string("a\0b\0\0c", 6), std::string(), everyByte}) {
        EXPECT_EQ(sender.Write(text.data(), text.size()), text.size());
        EXPECT_EQ(plain.Write(text.data(), text.size()), text.size());
        EXPECT_EQ(broadcast.Write(text.data(), text.size()), text.size());
        for (int i = 0; i < (text.empty() ? 1 : 3); ++i) {  // writers send no empty datagram
            EXPECT_EQ(Receive(), text);
        }
    }
    EXPECT_EQ(plain.WriteDelimiter(), 4u);
    EXPECT_EQ(Receive(), std::string(4, '\0'));
    EXPECT_EQ(static_cast<const MessageWriter&>(broadcast).WriteDelimiter(), 0u);
    ASSERT_EQ(sender.Write("0123456789", 10), 10u);
    EXPECT_EQ(Receive(4), "0123");  // the rest of a longer datagram is dropped
    ExpectNothingMore();
}

TEST_F(Loopback, LargestDatagramGoesAndOneByteMoreThrowsSendingNothing) {
    std::string largest(Socket::kMaxDatagramSize, '\0');
    for (std::size_t i = 0; i < largest.size(); ++i) {
        largest[i] = static_cast<char>(i * 7 + i / 256);
    }
    ASSERT_EQ(sender.Write(largest.data(), largest.size()), largest.size());
    EXPECT_EQ(Receive(), largest);
    const std::string tooLarge = largest + 'x';
    const MessageWriter writer(sender);
    for (const std::string& message :
         {MessageOf([&] { sender.Write(tooLarge.data(), tooLarge.size()); }),
          MessageOf([&] { writer.Write(tooLarge.data(), tooLarge.size()); })}) {
        EXPECT_PRED2(Contains, message, std::strerror(EMSGSIZE));
        EXPECT_PRED2(Contains, message, receiver.GetLocalAddress().ToString());
    }
    ExpectNothingMore();
}

TEST(AddressTest, ParseFailuresAndTheReservedArgument) {
    EXPECT_EQ(Socket::Address(65535, "255.255.255.255").ToString(), "255.255.255.255:65535");
    for (const std::string host : {"localhost", "256.1.1.1", "", "1.2.3", "1.2.3.4.5", " 127.0.0.1",
                                   "::1", "0x7f.0.0.1", "127.0.0.01"}) {
        EXPECT_PRED2(Contains, MessageOf([&] { Socket::Address(80, host); }),
                     "\"" + host + "\" is not a dotted IPv4 address");
    }
    // Text with a NUL inside must not pass for its prefix, nor cut the message short.
    EXPECT_PRED2(Contains, MessageOf([] { Socket::Address(80, std::string("127.0.0.1\0\n", 11)); }),
                 "\"127.0.0.1\\x00\\x0a\" is not a dotted IPv4 address");
    EXPECT_PRED2(Contains, MessageOf([] { Socket::Address(80, "127.0.0.1", 1); }),
                 "reserved and must be 0, not 1");
}

TEST_F(Loopback, DescriptorsCloseOnExecAndOnCloseAndClosedSocketsRefuseWork) {
    const int fd = sender.GetDescriptor();
    for (int open : {receiver.GetDescriptor(), fd}) {
        EXPECT_TRUE(::fcntl(open, F_GETFD) & FD_CLOEXEC);
    }
    sender.Close();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_FALSE(sender.IsOpen());
    EXPECT_NO_THROW(sender.Close());
    EXPECT_PRED2(Contains, MessageOf([&] { sender.Write("x", 1); }), "socket is closed");
    EXPECT_PRED2(Contains, MessageOf([&] { MessageWriter(sender).WriteDelimiter(); }),
                 "socket is closed");
    receiver.Close();
    char byte;
    EXPECT_PRED2(Contains, MessageOf([&] { receiver.Read(&byte, 1); }), "socket is closed");
    EXPECT_PRED2(Contains, MessageOf([&] { receiver.IsDataAvailable(nullptr); }),
                 "socket is closed");
}

// A port already taken throws naming it and leaves no descriptor open. SO_BROADCAST
// is turned on only where the destination needs it: 127.255.255.255 is the loopback
// network's broadcast address, which a socket bound to 0.0.0.0 receives; without
// `broadcast` the kernel refuses it.
TEST(SocketFailureTest, TakenPortAndBroadcastOnlyWhereNeeded) {
    ServerBroadcastSocket first(Socket::Address(0, "0.0.0.0"));
    first.SetReceiveBufferSize(131072);
    EXPECT_GE(first.GetReceiveBufferSize(), 131072);
    EXPECT_PRED2(Contains, MessageOf([&] { first.SetReceiveBufferSize(0); }), "positive");
    const int before = OpenDescriptorCount();
    EXPECT_PRED2(Contains,
                 MessageOf([&] { ServerBroadcastSocket second(first.GetLocalAddress()); }),
                 first.GetLocalAddress().ToString() + " is already in use");
    EXPECT_EQ(OpenDescriptorCount(), before);
    const unsigned short port = first.GetLocalAddress().GetPort();
    const struct {
        std::string host;
        bool broadcast;
        int option;
        std::string outcome;
    } cases[] = {{"127.0.0.1", true, 0, "no exception"},
                 {"127.255.255.255", true, 1, "no exception"},
                 {"127.255.255.255", false, 0, std::strerror(EACCES)}};
    for (const auto& c : cases) {
        ClientBroadcastSocket sender(Socket::Address(port, c.host), c.broadcast);
        EXPECT_PRED2(Contains, MessageOf([&] { sender.Write(c.host.data(), c.host.size()); }),
                     c.outcome);
        int option = -1;
        socklen_t length = sizeof option;
        ::getsockopt(sender.GetDescriptor(), SOL_SOCKET, SO_BROADCAST, &option, &length);
        EXPECT_EQ(option, c.option) << c.host;
    }
    for (const char* host : {"127.0.0.1", "127.255.255.255"}) {
        pollfd entry{first.GetDescriptor(), POLLIN, 0};
        char buffer[32] = {};
        ASSERT_EQ(::poll(&entry, 1, 5000), 1);  // only against hangs
        EXPECT_EQ(std::string(buffer, first.Read(buffer, sizeof buffer)), host);
    }
}

// A bind the kernel refuses names the address (192.0.2.1 is never local). An ICMP "port
// unreachable" left pending on a connected socket is reported by the next call, once.
TEST(SocketFailureTest, BindRefusedAndErrorsThatArriveLater) {
    EXPECT_PRED2(Contains,
                 MessageOf([] { ServerBroadcastSocket(Socket::Address(0, "192.0.2.1")); }),
                 "bind() to 192.0.2.1");
    const unsigned short closed =
        ServerBroadcastSocket(Socket::Address(0, "127.0.0.1")).GetLocalAddress().GetPort();
    struct Connected : Socket {
        explicit Connected(const sockaddr_in& to) {
            descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
            EXPECT_EQ(::connect(descriptor, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        }
    } socket(Socket::Address(closed, "127.0.0.1").GetSockaddr());
    const std::function<void()> calls[] = {[&] { socket.IsDataAvailable(nullptr); },
                                           [&] {
                                               char buffer[16];
                                               socket.Read(buffer, sizeof buffer);
                                           },
                                           [&] { socket.Write("y", 1); }};
    for (const auto& call : calls) {
        socket.Write("x", 1);
        pollfd entry{socket.GetDescriptor(), 0, 0};
        ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "no error arrived";
        EXPECT_PRED2(Contains, MessageOf(call), std::strerror(ECONNREFUSED));
    }
    EXPECT_FALSE(socket.IsDataAvailable(nullptr));
}

// With no descriptor left both constructors throw the errno text and the address. A
// socket of each kind is made first, while descriptors are plentiful: the sanitizers'
// runtimes need one of their own the first time they check a type.
TEST(SocketFailureTest, ConstructorsThrowWhenNoDescriptorIsLeft) {
    ServerBroadcastSocket(Socket::Address(0, "127.0.0.1"));
    ClientBroadcastSocket(Socket::Address(9, "127.0.0.1"), true);
    MessageOf([] { Socket::Address(80, "x"); });
    std::string client, server;
    {
        const zarl::test::NoDescriptorLeft starved;
        client = MessageOf([] { ClientBroadcastSocket(Socket::Address(9, "127.0.0.1"), true); });
        server = MessageOf([] { ServerBroadcastSocket(Socket::Address(0, "127.0.0.1")); });
    }
    EXPECT_EQ(client,
              "ClientBroadcastSocket: socket() for 127.0.0.1:9 failed: Too many open files");
    EXPECT_EQ(server,
              "ServerBroadcastSocket: socket() for 127.0.0.1:0 failed: Too many open files");
}

}  // namespace
