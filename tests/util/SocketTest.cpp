// UDP sockets: addresses, the size limit, receiving under a deadline, and the
// kernel's refusals.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <zarl/util/BroadcastSocket.h>
#include <zarl/util/Deadline.h>

#include "support/TestSupport.h"

namespace {

using zarl::test::Contains;
using zarl::test::WhatThrown;
using zarl::util::ClientBroadcastSocket;
using zarl::util::ServerBroadcastSocket;
using zarl::util::Socket;

// The next datagram to `socket` (the deadline only guards against a hang).
std::string Receive(Socket& socket, Socket::Address* sender = nullptr) {
    std::string buffer(Socket::kMaxDatagramSize + 1, '\0');
    const std::optional<unsigned int> size =
        socket.Receive(buffer.data(), static_cast<unsigned int>(buffer.size()),
                       zarl::util::DeadlineAfter(std::chrono::seconds(5)), sender);
    EXPECT_TRUE(size.has_value());
    return buffer.substr(0, size.value_or(0));
}

// A receiver on a port of the kernel's choice and a sender to it.
struct Pair {
    ServerBroadcastSocket receiver{Socket::Address(0, "127.0.0.1")};
    ClientBroadcastSocket sender{receiver.GetLocalAddress(), false};
};

TEST(SocketTest, AddressParseFailuresAndTheReservedArgument) {
    EXPECT_EQ(Socket::Address(65535, "255.255.255.255").ToString(), "255.255.255.255:65535");
    for (const std::string host : {"localhost", "256.1.1.1", "", "1.2.3", "1.2.3.4.5", " 127.0.0.1",
                                   "::1", "0x7f.0.0.1", "127.0.0.01"}) {
        EXPECT_PRED2(Contains, WhatThrown([&] { Socket::Address(80, host); }),
                     "\"" + host + "\" is not a dotted IPv4 address");
    }
    // Text with a NUL inside must not pass for its prefix, nor cut the message short.
    EXPECT_PRED2(Contains,
                 WhatThrown([] { Socket::Address(80, std::string("127.0.0.1\0\n", 11)); }),
                 "\"127.0.0.1\\x00\\x0a\" is not a dotted IPv4 address");
    EXPECT_PRED2(Contains, WhatThrown([] { Socket::Address(80, "127.0.0.1", 1); }),
                 "reserved and must be 0, not 1");
}

// The largest datagram goes whole; one byte more is refused, naming the destination and
// the cause, and nothing is sent.
TEST(SocketTest, OneByteOverTheLargestDatagramIsRefusedUnsent) {
    Pair pair;
    const std::string largest = 'a' + std::string(Socket::kMaxDatagramSize - 2, 'x') + 'z';
    ASSERT_EQ(pair.sender.Write(largest.data(), largest.size()), largest.size());
    EXPECT_EQ(Receive(pair.receiver), largest);
    const std::string tooLarge = largest + 'x';
    EXPECT_EQ(WhatThrown([&] { pair.sender.Write(tooLarge.data(), tooLarge.size()); }),
              "Socket::Write of 65508 bytes to " + pair.receiver.GetLocalAddress().ToString() +
                  " failed: " + std::strerror(EMSGSIZE));
    ASSERT_EQ(pair.sender.Write("marker", 6), 6u);
    EXPECT_EQ(Receive(pair.receiver), "marker");
}

// SO_BROADCAST is turned on only where the destination needs it: 127.255.255.255 is the
// loopback network's broadcast address, which the kernel refuses without it.
TEST(SocketTest, BroadcastIsTurnedOnOnlyForABroadcastDestination) {
    const ServerBroadcastSocket receiver(Socket::Address(0, "0.0.0.0"));
    const unsigned short port = receiver.GetLocalAddress().GetPort();
    const struct {
        std::string host;
        bool broadcast;
        int option;
        std::string outcome;
    } cases[] = {{"127.0.0.1", true, 0, "no exception"},
                 {"127.255.255.255", true, 1, "no exception"},
                 {"127.255.255.255", false, 0, std::strerror(EACCES)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + (c.broadcast ? " asked for broadcast" : " without broadcast"));
        ClientBroadcastSocket sender(Socket::Address(port, c.host), c.broadcast);
        EXPECT_PRED2(Contains, WhatThrown([&] { sender.Write("x", 1); }), c.outcome);
        int option = -1;
        socklen_t length = sizeof option;
        ::getsockopt(sender.GetDescriptor(), SOL_SOCKET, SO_BROADCAST, &option, &length);
        EXPECT_EQ(option, c.option);
    }
}

// Receive reports where a datagram came from, and nothing once the deadline has passed.
TEST(SocketTest, ReceiveGivesTheSenderOrNothingAtTheDeadline) {
    Pair pair;
    EXPECT_FALSE(pair.receiver.Receive(nullptr, 0, std::chrono::steady_clock::now()));
    ASSERT_EQ(pair.sender.Write("hello", 5), 5u);
    Socket::Address sender(0, "0.0.0.0");
    EXPECT_EQ(Receive(pair.receiver, &sender), "hello");
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(pair.sender.GetDescriptor(), reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(sender.ToString(), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
}

// A closed socket's operations say so, naming themselves and the address.
TEST(SocketTest, OperationsOnAClosedSocketNameThemselves) {
    ServerBroadcastSocket receiver(Socket::Address(0, "127.0.0.1"));
    const std::string closed =
        " " + receiver.GetLocalAddress().ToString() + " failed: socket is closed";
    receiver.Close();
    char byte;
    EXPECT_EQ(WhatThrown([&] { (void)receiver.GetLocalAddress(); }),
              "ServerBroadcastSocket::GetLocalAddress of" + closed);
    EXPECT_EQ(WhatThrown([&] { receiver.SetReceiveBufferSize(1); }),
              "ServerBroadcastSocket::SetReceiveBufferSize on" + closed);
    EXPECT_EQ(WhatThrown([&] { (void)receiver.GetReceiveBufferSize(); }),
              "ServerBroadcastSocket::GetReceiveBufferSize on" + closed);
    EXPECT_EQ(WhatThrown([&] { receiver.Write("x", 1); }), "Socket::Write to" + closed);
    EXPECT_EQ(WhatThrown([&] { receiver.Receive(&byte, 1, std::chrono::steady_clock::now()); }),
              "Socket::Receive from" + closed);
}

}  // namespace
