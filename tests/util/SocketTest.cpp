// UDP sockets: size limit, addresses, and the kernel's refusals.

#include <poll.h>

#include <cerrno>
#include <cstring>

#include <zarl/util/BroadcastSocket.h>
#include <zarl/util/MessageWriter.h>

#include "support/TestSupport.h"

namespace {

using zarl::test::WhatThrown;
using zarl::util::ClientBroadcastSocket;
using zarl::util::ServerBroadcastSocket;
using zarl::util::Socket;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The next datagram to `socket` (the poll limit only guards against a hang).
std::string Receive(Socket& socket) {
    pollfd entry{socket.GetDescriptor(), POLLIN, 0};
    std::string buffer(Socket::kMaxDatagramSize + 1, '\0');
    EXPECT_EQ(::poll(&entry, 1, 5000), 1);
    return buffer.substr(0, socket.Read(buffer.data(), buffer.size()));
}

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

// The largest datagram goes, one byte more throws naming the destination and sends
// nothing; a port already taken throws naming it. SO_BROADCAST is turned on only where
// the destination needs it: 127.255.255.255 is the loopback network's broadcast address,
// which a socket bound to 0.0.0.0 receives; without `broadcast` the kernel refuses it.
TEST(SocketTest, SizeLimitTakenPortAndBroadcastOnlyWhereNeeded) {
    ServerBroadcastSocket receiver(Socket::Address(0, "0.0.0.0"));
    const unsigned short port = receiver.GetLocalAddress().GetPort();
    EXPECT_PRED2(Contains, WhatThrown([&] { ServerBroadcastSocket(receiver.GetLocalAddress()); }),
                 receiver.GetLocalAddress().ToString() +
                     " is already in use by another socket (bind: " + std::strerror(EADDRINUSE) +
                     ")");
    const std::string largest = 'a' + std::string(Socket::kMaxDatagramSize - 2, 'x') + 'z';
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
        const std::string sent = c.option ? c.host : largest;
        EXPECT_PRED2(Contains, WhatThrown([&] { sender.Write(sent.data(), sent.size()); }),
                     c.outcome);
        int option = -1;
        socklen_t length = sizeof option;
        ::getsockopt(sender.GetDescriptor(), SOL_SOCKET, SO_BROADCAST, &option, &length);
        EXPECT_EQ(option, c.option) << c.host;
    }
    EXPECT_EQ(Receive(receiver), largest);
    EXPECT_EQ(Receive(receiver), "127.255.255.255");
    ClientBroadcastSocket sender(Socket::Address(port, "127.0.0.1"), false);
    const std::string tooLarge = largest + 'x';
    const zarl::util::MessageWriter writer(sender);
    for (const std::string& message :
         {WhatThrown([&] { sender.Write(tooLarge.data(), tooLarge.size()); }),
          WhatThrown([&] { writer.Write(tooLarge.data(), tooLarge.size()); })}) {
        EXPECT_PRED2(Contains, message, std::strerror(EMSGSIZE));
        EXPECT_PRED2(Contains, message, "127.0.0.1:" + std::to_string(port));
    }
    ASSERT_EQ(sender.Write("marker", 6), 6u);  // the next datagram: nothing went between
    EXPECT_EQ(Receive(receiver), "marker");
    ASSERT_EQ(writer.Write("framed", 6), 6u);  // a message, then its delimiter, four NULs
    ASSERT_EQ(writer.WriteDelimiter(), 4u);
    EXPECT_EQ(Receive(receiver), "framed");
    EXPECT_EQ(Receive(receiver), std::string(4, '\0'));
    receiver.Close();  // a closed socket's operations say so, naming themselves
    const std::string closed = " 0.0.0.0:" + std::to_string(port) + " failed: socket is closed";
    EXPECT_EQ(WhatThrown([&] { (void)receiver.GetLocalAddress(); }),
              "ServerBroadcastSocket::GetLocalAddress of" + closed);
    EXPECT_EQ(WhatThrown([&] { receiver.SetReceiveBufferSize(1); }),
              "ServerBroadcastSocket::SetReceiveBufferSize on" + closed);
    EXPECT_EQ(WhatThrown([&] { (void)receiver.GetReceiveBufferSize(); }),
              "ServerBroadcastSocket::GetReceiveBufferSize on" + closed);
    EXPECT_EQ(WhatThrown([&] { receiver.Write("x", 1); }), "Socket::Write to" + closed);
}

}  // namespace
