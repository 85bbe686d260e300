// NotificationListener on 127.0.0.1:23457 with real sockets: what Notify sends, datagrams
// that are no notification, timeouts. (A second listener on a port: ToolTest.)

#include <zarl/core/NotificationListener.h>
#include <zarl/core/Notify.h>
#include <zarl/core/ZARLRequest.h>
#include <zarl/util/BroadcastSocket.h>

#include "support/TestSupport.h"

namespace {

using namespace zarl::core;
using namespace std::chrono_literals;
using Attributes = std::vector<Message::Attribute>;

void SendDatagram(const std::string& bytes) {
    zarl::util::ClientBroadcastSocket(
        zarl::util::Socket::Address(ZARL_NOTIFICATION_PORT, "127.0.0.1"), false)
        .Write(bytes.data(), static_cast<unsigned>(bytes.size()));
}

TEST(NotificationListenerTest, ReceivesWhatNotifySendsAndSkipsTheRest) {
    NotificationListener listener;
    SendDatagram("garbage");
    SendDatagram("");
    SendDatagram(R"(<?xml version="1.0" encoding="UTF-8"?><ZARLNotification Subsystem = "s")");
    SendDatagram(ZARLRequest("s", "r", "q", "1", "/m", "p", "").str());
    const std::string odd = "a&b<c>\"d\"'e';\t\n\r\xC3\xA9\xF0\x9D\x84\x9E";
    const std::string content = "<I K = \"k&amp;\">v<![CDATA[<&>]]></I><!-- c -->\r\n&#10;";
    Notify(odd, "", "/m/" + odd + "/", odd, content);
    const std::optional<Message> message = listener.Receive(10s);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(
        message->GetAttributes(),
        (Attributes{{"Subsystem", odd}, {"Name", ""}, {"MountPoint", "/m/" + odd}, {"Path", odd}}));
    EXPECT_EQ(message->GetContent(), content);
    EXPECT_EQ(listener.GetRejectedCount(), 4U);
    EXPECT_NE(listener.GetLastError().find("ZARLRequest, not a"), std::string::npos);
    SendDatagram("garbage");  // loopback delivery is synchronous: it waits already
    EXPECT_FALSE(listener.Receive(0ms).has_value());
    EXPECT_NE(listener.GetLastError().find("skipped: ParseMessage: "), std::string::npos)
        << listener.GetLastError();
}

// The longest wait is honoured, and a stream of refused datagrams cannot stretch a
// short one: the deadline is checked after each of them.
TEST(NotificationListenerTest, EveryTimeoutIsHonoured) {
    NotificationListener listener;
    std::thread late([] {
        std::this_thread::sleep_for(50ms);
        Notify("Late", "N", "/m", "p", "");
    });
    EXPECT_EQ(listener.Receive(std::chrono::milliseconds::max()).value().Get("Subsystem"), "Late");
    late.join();

    std::atomic<bool> returned{false}, floodEnded{false};
    std::thread flood([&] {
        for (int i = 0; i < 1000000 && !returned; ++i) {
            SendDatagram("garbage");
        }
        floodEnded = true;
    });
    EXPECT_FALSE(listener.Receive(100ms).has_value());
    EXPECT_FALSE(floodEnded) << "Receive returned only once the flood had ended";
    returned = true;
    flood.join();
}

}  // namespace
