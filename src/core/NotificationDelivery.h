#pragma once

// Sending one notification. Internal to libzarlcore.

#include <cstddef>
#include <string_view>

namespace zarl::core::detail {

// Views of the five strings of a notification; whoever holds them keeps the bytes.
struct NotificationFields {
    std::string_view subsystem;
    std::string_view name;
    std::string_view mountPoint;  // already without its trailing slash
    std::string_view path;        // already without its trailing slash
    std::string_view content;
};

// Throws util::Exception when the notification could not be sent: a value holding a
// byte XML cannot carry, content holding a NUL byte, or a text larger than one datagram.
void CheckNotification(const NotificationFields& fields);

// Sends the text as one datagram to 127.0.0.1:ZARL_NOTIFICATION_PORT through a socket
// opened for this one message; true when it was handed to the socket. Every failure is
// caught and, when the logger is active, logged; only an exception raised while
// logging leaves it.
bool DeliverNotification(const NotificationFields& fields);

}  // namespace zarl::core::detail
