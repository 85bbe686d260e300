#include <zarl/core/NotificationListener.h>

#include <sys/socket.h>

#include <zarl/util/BroadcastSocket.h>
#include <zarl/util/Deadline.h>
#include <zarl/util/Exception.h>

#include "Schema.h"

namespace zarl::core {

namespace {

// Room for the largest UDP payload (65,507 bytes), so no datagram is cut short.
constexpr std::size_t kDatagramBufferSize = 65536;

void RequirePositiveBufferSize(int bytes) {
    if (bytes < 1) {
        throw util::Exception(
            "NotificationListener: the receive buffer size must be positive, not " +
            std::to_string(bytes));
    }
}

NotificationListener::Datagram Parse(std::string_view text) {
    NotificationListener::Datagram datagram{text, std::nullopt, ""};
    try {
        datagram.message = ParseMessage(text);
    } catch (const util::Exception& e) {
        // Only util::Exception becomes a recorded error; any other exception leaves Parse to its
        // caller.
        datagram.error = e.what();
    }
    return datagram;
}

}  // namespace

NotificationListener::NotificationListener(unsigned short port, int receiveBufferSize) {
    RequirePositiveBufferSize(receiveBufferSize);
    socket =
        std::make_unique<util::ServerBroadcastSocket>(util::Socket::Address(port, "127.0.0.1", 0));
    // Read back from the socket rather than copied from the argument, so the field holds the port
    // actually bound.
    this->port = socket->GetLocalAddress().GetPort();
    SetReceiveBufferSize(receiveBufferSize);
    buffer.resize(kDatagramBufferSize);
}

NotificationListener::~NotificationListener() = default;

void NotificationListener::SetReceiveBufferSize(int bytes) {
    RequirePositiveBufferSize(bytes);
    // SO_RCVBUFFORCE passes net.core.rmem_max but needs CAP_NET_ADMIN; without it the
    // plain option is granted up to that cap, which is as much as can be had.
    if (::setsockopt(socket->GetDescriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) !=
        0) {
        socket->SetReceiveBufferSize(bytes);
    }
}

int NotificationListener::GetReceiveBufferSize() const {
    return socket->GetReceiveBufferSize();
}

int NotificationListener::GetDescriptor() const noexcept {
    return socket->GetDescriptor();
}

std::optional<NotificationListener::Datagram> NotificationListener::ReceiveDatagram(
    std::chrono::milliseconds timeout) {
    const std::optional<unsigned int> size = socket->Receive(
        buffer.data(), static_cast<unsigned int>(buffer.size()), util::DeadlineAfter(timeout));
    if (!size) {
        return std::nullopt;
    }
    return Parse({buffer.data(), *size});
}

std::optional<Message> NotificationListener::Receive(std::chrono::milliseconds timeout) {
    // One deadline for the whole loop: each skipped datagram uses up part of it instead of
    // starting the timeout again.
    const auto deadline = util::DeadlineAfter(timeout);
    for (;;) {
        // Filled in by Receive with the sender's address, which only the skip message uses.
        util::Socket::Address sender(sockaddr_in{});
        const std::optional<unsigned int> size = socket->Receive(
            buffer.data(), static_cast<unsigned int>(buffer.size()), deadline, &sender);
        if (!size) {
            return std::nullopt;
        }
        Datagram datagram = Parse({buffer.data(), *size});
        if (datagram.message && datagram.message->GetKind() == MessageKind::kNotification) {
            return std::move(datagram.message);
        }
        // A text that parsed but is not a notification has no parse error, so one naming both
        // roots is set here and lastError always carries a reason.
        if (datagram.message) {
            datagram.error = "it holds a " +
                             std::string(detail::KindOf(datagram.message->GetKind()).Root()) +
                             ", not a " + std::string(detail::kNotification.Root());
        }
        lastError = "NotificationListener: datagram of " + std::to_string(*size) + " bytes from " +
                    sender.ToString() + " skipped: " + datagram.error;
        ++rejected;
        // However many datagrams are refused, the deadline stands.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

}  // namespace zarl::core
