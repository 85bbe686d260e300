#include <zarl/util/Socket.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zarl/util/Deadline.h>
#include <zarl/util/Exception.h>

#include "SocketAddress.h"

namespace zarl::util {

Socket::Address::Address(unsigned short port, const std::string& host, unsigned short reserved)
    : address{} {
    if (reserved != 0) {
        throw Exception("Socket::Address: the third argument is reserved and must be 0, not " +
                        std::to_string(reserved));
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton stops at the first NUL, so text with one inside would pass for its
    // prefix: refuse it here.
    if (host.find('\0') != std::string::npos ||
        inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw Exception("Socket::Address: " + detail::Quoted(host) +
                        " is not a dotted IPv4 address");
    }
}

unsigned short Socket::Address::GetPort() const noexcept {
    return ntohs(address.sin_port);
}

std::string Socket::Address::ToString() const {
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return std::string(host) + ':' + std::to_string(GetPort());
}

Socket::~Socket() {
    if (descriptor != -1) {
        ::close(descriptor);
    }
}

std::string Socket::PeerName() const {
    switch (peer.inet.sin_family) {
        case AF_INET:
            return Address(peer.inet).ToString();
        case AF_UNIX:
            if (peer.local.sun_path[0] == '\0') {
                return "an unnamed Unix socket";
            }
            return {peer.local.sun_path,
                    ::strnlen(peer.local.sun_path, sizeof peer.local.sun_path)};
        default:
            return "an unnamed socket";
    }
}

void Socket::Fail(const std::string& operation, int error) const {
    throw Exception(ErrnoMessage(operation + ' ' + PeerName() + " failed", error));
}

void Socket::RequireOpen(const std::string& operation) const {
    if (descriptor == -1) {
        throw Exception(operation + ' ' + PeerName() + " failed: socket is closed");
    }
}

void Socket::Close() {
    if (descriptor == -1) {
        return;
    }
    const int closing = descriptor;
    descriptor = -1;
    // Linux releases the descriptor even when close reports EINTR, so it is never
    // retried: a retry could close a descriptor another thread has just opened.
    if (::close(closing) != 0 && errno != EINTR) {
        Fail("Socket::Close of", errno);
    }
}

void Socket::Flush() {}

bool Socket::IsDataAvailable(unsigned long long* bytes) {
    RequireOpen("Socket::IsDataAvailable on");
    if (bytes != nullptr) {
        *bytes = 0;
    }
    pollfd entry{descriptor, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        Fail("Socket::IsDataAvailable (poll) on", errno);
    }
    if (ready == 0) {
        return false;
    }
    if ((entry.revents & POLLNVAL) != 0) {
        Fail("Socket::IsDataAvailable (poll) on", EBADF);
    }
    if ((entry.revents & POLLIN) == 0) {
        // Only an error is pending (say, an ICMP report about an earlier datagram):
        // fetching it clears it, and it is reported like any other error.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        Fail("Socket::IsDataAvailable on", error != 0 ? error : EIO);
    }
    // poll tells an empty datagram from none; FIONREAD gives the size of the next one.
    int size = 0;
    if (::ioctl(descriptor, FIONREAD, &size) != 0) {
        Fail("Socket::IsDataAvailable (FIONREAD) on", errno);
    }
    if (bytes != nullptr) {
        *bytes = static_cast<unsigned long long>(size);
    }
    return true;
}

unsigned int Socket::Read(void* buffer, unsigned int size) {
    RequireOpen("Socket::Read from");
    ssize_t received;
    do {
        received = ::recv(descriptor, buffer, size, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        Fail("Socket::Read from", errno);
    }
    return static_cast<unsigned int>(received);
}

std::optional<unsigned int> Socket::Receive(void* buffer, unsigned int size,
                                            std::chrono::steady_clock::time_point deadline,
                                            Address* sender) {
    RequireOpen("Socket::Receive from");
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // Never blocks: the wait happens in poll below, under the deadline.
        const ssize_t received = ::recvfrom(descriptor, buffer, size, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received >= 0) {
            if (sender != nullptr) {
                *sender = Address(from);
            }
            return static_cast<unsigned int>(received);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail("Socket::Receive from", errno);
        }
        const std::chrono::milliseconds slice = WaitSlice(deadline);
        if (slice.count() == 0) {
            return std::nullopt;
        }
        pollfd entry{descriptor, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR) {
            Fail("Socket::Receive (poll) on", errno);
        }
    }
}

unsigned int Socket::Write(const void* buffer, unsigned int size) {
    if (const int error = SendDatagram(buffer, size, nullptr)) {
        FailWrite(size, error);
    }
    return size;
}

int Socket::SendDatagram(const void* buffer, unsigned int size, const sockaddr_in* to) {
    RequireOpen("Socket::Write to");
    // Refused here as well as by the kernel, so that no socket type or option can turn
    // an oversized message into several datagrams.
    if (size > kMaxDatagramSize) {
        FailWrite(size, EMSGSIZE);
    }
    ssize_t sent;
    do {
        sent = ::sendto(descriptor, buffer, size, MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(to), to != nullptr ? sizeof *to : 0);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? errno : 0;
}

void Socket::FailWrite(unsigned int size, int error) const {
    Fail("Socket::Write of " + std::to_string(size) + " bytes to", error);
}

}  // namespace zarl::util
