#include <zarl/core/NotificationListener.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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
        datagram.error = e.what();
    }
    return datagram;
}

// Receives the next datagram into `buffer`, waiting until `deadline`; its size, or
// nothing at the deadline. `port` names the socket in errors.
std::optional<std::size_t> ReceiveInto(util::ServerBroadcastSocket& socket,
                                       std::vector<char>& buffer, unsigned short port,
                                       std::chrono::steady_clock::time_point deadline,
                                       sockaddr_in& sender) {
    const int descriptor = socket.GetDescriptor();
    for (;;) {
        socklen_t senderLength = sizeof sender;
        // Never blocks: the wait happens in poll below, under the deadline.
        const ssize_t received = ::recvfrom(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received >= 0) {
            return static_cast<std::size_t>(received);
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            throw util::Exception(util::ErrnoMessage(
                "NotificationListener: receiving on 127.0.0.1:" + std::to_string(port) + " failed",
                error));
        }
        const std::chrono::milliseconds slice = util::WaitSlice(deadline);
        if (slice.count() == 0) {
            return std::nullopt;
        }
        pollfd entry{descriptor, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR) {
            const int pollError = errno;
            throw util::Exception(util::ErrnoMessage(
                "NotificationListener: waiting on 127.0.0.1:" + std::to_string(port) + " failed",
                pollError));
        }
    }
}

}  // namespace

NotificationListener::NotificationListener(unsigned short port, int receiveBufferSize) {
    RequirePositiveBufferSize(receiveBufferSize);
    socket =
        std::make_unique<util::ServerBroadcastSocket>(util::Socket::Address(port, "127.0.0.1", 0));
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
    sockaddr_in sender{};
    const std::optional<std::size_t> size =
        ReceiveInto(*socket, buffer, port, util::DeadlineAfter(timeout), sender);
    if (!size) {
        return std::nullopt;
    }
    return Parse({buffer.data(), *size});
}

std::optional<Message> NotificationListener::Receive(std::chrono::milliseconds timeout) {
    const auto deadline = util::DeadlineAfter(timeout);
    for (;;) {
        sockaddr_in sender{};
        const std::optional<std::size_t> size =
            ReceiveInto(*socket, buffer, port, deadline, sender);
        if (!size) {
            return std::nullopt;
        }
        Datagram datagram = Parse({buffer.data(), *size});
        if (datagram.message && datagram.message->GetKind() == MessageKind::kNotification) {
            return std::move(datagram.message);
        }
        if (datagram.message) {
            datagram.error = "it holds a " +
                             std::string(detail::KindOf(datagram.message->GetKind()).Root()) +
                             ", not a " + std::string(detail::kNotification.Root());
        }
        lastError = "NotificationListener: datagram of " + std::to_string(*size) + " bytes from " +
                    util::Socket::Address(sender).ToString() + " skipped: " + datagram.error;
        ++rejected;
        // However many datagrams are refused, the deadline stands.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

}  // namespace zarl::core
