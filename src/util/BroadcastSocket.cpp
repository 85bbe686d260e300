/*
 * Wraps UDP sockets for two roles. The client form sends each datagram to one fixed destination.
 * It switches SO_BROADCAST on only when the kernel refuses a send and the caller allowed
 * broadcasting. The server form binds a local address and records the address actually bound in
 * peer. It can also set and read the receive buffer size. Both use the descriptor, the peer and
 * the Fail helpers of the base class.
 */
#include <zarl/util/BroadcastSocket.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <zarl/util/Exception.h>

namespace zarl::util {

namespace {

// Opens a close-on-exec UDP socket, or returns -1 with errno set.
int OpenUdpSocket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

}  // namespace

BroadcastSocket::~BroadcastSocket() = default;

ClientBroadcastSocket::ClientBroadcastSocket(const Socket::Address& destination, bool broadcast)
    : mayBroadcast(broadcast) {
    peer.inet = destination.GetSockaddr();
    descriptor = OpenUdpSocket();
    if (descriptor == -1) {
        Fail("ClientBroadcastSocket: socket() for", errno);
    }
}

// Returns size only after a send succeeds. SendDatagram yields 0 or an errno value. Example: with
// broadcast false, a send to a broadcast address gets EACCES, skips the retry and goes to
// FailWrite.
unsigned int ClientBroadcastSocket::Write(const void* buffer, unsigned int size) {
    int error = SendDatagram(buffer, size, &peer.inet);
    // The kernel refuses a broadcast destination with EACCES while SO_BROADCAST is off;
    // turning it on only then spares every other destination a system call.
    if (error == EACCES && mayBroadcast) {
        // The option stays on for the socket's lifetime, so later broadcasts succeed on their
        // first send.
        const int on = 1;
        if (::setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            Fail("ClientBroadcastSocket: setsockopt(SO_BROADCAST) for", errno);
        }
        // Retried once only; a second failure falls through to FailWrite with the new error.
        error = SendDatagram(buffer, size, &peer.inet);
    }
    if (error != 0) {
        FailWrite(size, error);
    }
    return size;
}

ClientBroadcastSocket::~ClientBroadcastSocket() = default;

ServerBroadcastSocket::ServerBroadcastSocket(const Socket::Address& local) {
    peer.inet = local.GetSockaddr();
    descriptor = OpenUdpSocket();
    if (descriptor == -1) {
        Fail("ServerBroadcastSocket: socket() for", errno);
    }
    // A throwing constructor runs no destructor, so the catch below closes the descriptor itself
    // to avoid leaking it.
    try {
        const sockaddr_in& address = local.GetSockaddr();
        if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // errno is saved first, because building the messages below may overwrite it.
            const int error = errno;
            // An address already taken gets its own message naming the local address.
            if (error == EADDRINUSE) {
                throw Exception("ServerBroadcastSocket: " + local.ToString() +
                                " is already in use by another socket (" +
                                ErrnoMessage("bind", error) + ")");
            }
            Fail("ServerBroadcastSocket: bind() to", error);
        }
        // Name the port the kernel chose when port 0 was asked for.
        peer.inet = GetLocalAddress().GetSockaddr();
    } catch (...) {
        Close();
        throw;
    }
}

ServerBroadcastSocket::~ServerBroadcastSocket() = default;

void ServerBroadcastSocket::SetReceiveBufferSize(int bytes) {
    RequireOpen("ServerBroadcastSocket::SetReceiveBufferSize on");
    // Zero and negative sizes are rejected before the system call, with a message naming the peer.
    if (bytes <= 0) {
        throw Exception("ServerBroadcastSocket::SetReceiveBufferSize on " + PeerName() +
                        ": the size must be positive, not " + std::to_string(bytes));
    }
    // The kernel may adjust the value (Linux doubles it), so GetReceiveBufferSize can report a
    // different number.
    if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
        Fail("ServerBroadcastSocket::SetReceiveBufferSize on", errno);
    }
}

int ServerBroadcastSocket::GetReceiveBufferSize() const {
    RequireOpen("ServerBroadcastSocket::GetReceiveBufferSize on");
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) {
        Fail("ServerBroadcastSocket::GetReceiveBufferSize on", errno);
    }
    return bytes;
}

Socket::Address ServerBroadcastSocket::GetLocalAddress() const {
    RequireOpen("ServerBroadcastSocket::GetLocalAddress of");
    // Zeroed, so any bytes getsockname leaves unwritten are not garbage.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("ServerBroadcastSocket::GetLocalAddress (getsockname) of", errno);
    }
    return Socket::Address(address);
}

}  // namespace zarl::util
