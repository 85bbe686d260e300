/*
 * Wraps a connected Unix stream socket: Connect makes and connects one, Adopt checks a descriptor
 * handed in, and the private constructor stores the descriptor with its name in peer.local. Reads
 * and writes take an optional timeout, which DeadlineAfter turns into a deadline. ReadUntil and
 * WriteUntil try the call first and, when it would block, wait in Await. Await polls in slices
 * from WaitSlice until the descriptor is ready or a slice of zero shows that the deadline has
 * passed.
 */
#include <zarl/util/StreamSocket.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <zarl/util/Deadline.h>
#include <zarl/util/Exception.h>

#include "SocketAddress.h"

namespace zarl::util {

namespace {

using Clock = std::chrono::steady_clock;

// Closes `descriptor` unless it is -1, keeping errno (a throw may still read it).
void CloseQuietly(int descriptor) noexcept {
    if (descriptor != -1) {
        const int saved = errno;
        ::close(descriptor);
        errno = saved;
    }
}

// Sets SO_SNDTIMEO, which bounds a blocking connect() of a Unix socket; 0 waits for ever.
bool SetSendTimeout(int descriptor, std::chrono::milliseconds timeout) {
    timeval value{};
    // For 1500 ms: tv_sec is 1 and tv_usec is 500 * 1000 = 500000.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    return ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// The name of whichever end of a connected Unix socket has one, or an empty one.
sockaddr_un NameOf(int descriptor) {
    for (auto* query : {&::getpeername, &::getsockname}) {
        sockaddr_un name{};
        socklen_t length = sizeof name;
        // An unnamed socket gives a length of only sa_family_t, and an abstract name starts with a
        // NUL byte; both are passed over, so the peer's name is taken if it has a path, else this
        // end's.
        if (query(descriptor, reinterpret_cast<sockaddr*>(&name), &length) == 0 &&
            length > sizeof(sa_family_t) && name.sun_path[0] != '\0') {
            return name;
        }
    }
    sockaddr_un unnamed{};
    unnamed.sun_family = AF_UNIX;
    return unnamed;
}

}  // namespace

StreamSocket::StreamSocket(int descriptor, const sockaddr_un& name) noexcept {
    this->descriptor = descriptor;
    peer.local = name;
}

StreamSocket::StreamSocket(StreamSocket&& other) noexcept {
    descriptor = std::exchange(other.descriptor, -1);
    peer = other.peer;
}

StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
    if (this != &other) {
        // The inner exchange takes other's descriptor and leaves other at -1; the outer one stores
        // it here and hands this object's old descriptor to CloseQuietly, so other has nothing
        // left to close.
        CloseQuietly(std::exchange(descriptor, std::exchange(other.descriptor, -1)));
        peer = other.peer;
    }
    return *this;
}

StreamSocket::~StreamSocket() = default;

StreamSocket StreamSocket::Connect(const std::string& path, std::chrono::milliseconds timeout) {
    const sockaddr_un address = detail::UnixAddress(path, "StreamSocket::Connect");
    StreamSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), address);
    if (socket.descriptor == -1) {
        socket.Fail("StreamSocket::Connect: socket() for", errno);
    }
    const int fd = socket.descriptor;
    const Clock::time_point deadline = DeadlineAfter(timeout);
    // A zero timeout must not wait, and SO_SNDTIMEO 0 means "for ever": connect
    // without blocking instead. Otherwise wait in slices of at most a day.
    const bool wait = timeout > timeout.zero();
    // With a timeout of zero or less the socket is made non-blocking, so a full backlog answers
    // EAGAIN at once and ends in timedOut.
    if (!wait && ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        socket.Fail("StreamSocket::Connect: fcntl(O_NONBLOCK) for", errno);
    }
    // Built only when it is thrown; std::max reports a negative timeout as 0 ms.
    const auto timedOut = [&] {
        return Exception("StreamSocket::Connect to " + path +
                         " failed: its backlog of waiting connections stayed full for " +
                         std::to_string(std::max<std::int64_t>(timeout.count(), 0)) + " ms");
    };
    for (;;) {
        if (wait) {
            // Each pass sets SO_SNDTIMEO to what is left of the deadline. A slice of zero means
            // the deadline has passed; it is thrown for rather than set, since SO_SNDTIMEO 0 would
            // wait for ever.
            const std::chrono::milliseconds slice = WaitSlice(deadline);
            if (slice.count() == 0) {
                throw timedOut();
            }
            if (!SetSendTimeout(fd, slice)) {
                socket.Fail("StreamSocket::Connect: setsockopt(SO_SNDTIMEO) for", errno);
            }
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        const int error = errno;
        // On the blocking socket EAGAIN means the send timeout ran out while the backlog stayed
        // full; the loop then takes the next slice, and EINTR simply retries.
        if (error == EAGAIN && !wait) {
            throw timedOut();
        }
        if (error != EINTR && error != EAGAIN) {
            socket.Fail("StreamSocket::Connect to", error);
        }
    }
    // Puts the socket back to blocking with no send timeout. The waiting path clears SO_SNDTIMEO,
    // and the other path sets the file status flags to 0, which clears O_NONBLOCK; SOCK_CLOEXEC is
    // a descriptor flag, so it stays.
    if (wait ? !SetSendTimeout(fd, std::chrono::milliseconds(0)) : ::fcntl(fd, F_SETFL, 0) != 0) {
        socket.Fail("StreamSocket::Connect: resetting the options of", errno);
    }
    return socket;
}

// Whenever Adopt throws, the descriptor is left open. On success it has been checked to be a
// connected Unix stream socket and has FD_CLOEXEC added, with its other descriptor flags kept.
StreamSocket StreamSocket::Adopt(int descriptor) {
    const std::string who = "StreamSocket::Adopt: descriptor " + std::to_string(descriptor);
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0) {
        throw Exception(ErrnoMessage(who + " is not a socket", errno));
    }
    if (value != AF_UNIX) {
        throw Exception(who + " is not a Unix socket (address family " + std::to_string(value) +
                        ")");
    }
    // getsockopt wrote the length of the SO_DOMAIN answer back into it, so it is reset before the
    // next query.
    length = sizeof value;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &value, &length) != 0 ||
        value != SOCK_STREAM) {
        throw Exception(who + " is not a stream socket");
    }
    sockaddr_un name{};
    length = sizeof name;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
        throw Exception(ErrnoMessage(who + " is not a connected socket", errno));
    }
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags == -1 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) {
        throw Exception(ErrnoMessage(who + ": fcntl(FD_CLOEXEC)", errno));
    }
    return {descriptor, NameOf(descriptor)};
}

bool StreamSocket::Await(short events, Clock::time_point deadline, const char* operation) const {
    for (;;) {
        const std::chrono::milliseconds slice = WaitSlice(deadline);
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
        if (ready > 0) {
            return true;  // readable, writable, or an error that the next call reports
        }
        if (ready < 0 && errno != EINTR) {
            Fail(operation, errno);
        }
        // A timeout with a non-zero slice ends only that slice: the loop asks WaitSlice again, so
        // a long deadline is waited out in several polls.
        if (ready == 0 && slice.count() == 0) {
            return false;
        }
    }
}

std::optional<unsigned int> StreamSocket::ReadUntil(void* buffer, unsigned int size,
                                                    Clock::time_point deadline) {
    RequireOpen("StreamSocket::Read from");
    // Without a deadline a blocking socket waits in recv itself, one call per read; a
    // non-blocking one refuses with EAGAIN and waits in poll below.
    const int flags = deadline == Clock::time_point::max() ? 0 : MSG_DONTWAIT;
    for (;;) {
        const ssize_t received = ::recv(descriptor, buffer, size, flags);
        // A result of 0 is returned as it is: recv gives 0 once the peer has shut down its end.
        if (received >= 0) {
            return static_cast<unsigned int>(received);
        }
        if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Fail("StreamSocket::Read from", errno);
            }
            // A false from Await means the deadline passed with nothing to read. That gives
            // nullopt, which differs from 0 for the end of the stream.
            if (!Await(POLLIN, deadline, "StreamSocket::Read (poll) from")) {
                return std::nullopt;
            }
        }
    }
}

unsigned int StreamSocket::Read(void* buffer, unsigned int size) {
    return *ReadUntil(buffer, size, Clock::time_point::max());
}

std::optional<unsigned int> StreamSocket::Read(void* buffer, unsigned int size,
                                               std::chrono::milliseconds timeout) {
    return ReadUntil(buffer, size, DeadlineAfter(timeout));
}

unsigned int StreamSocket::WriteUntil(const void* buffer, unsigned int size,
                                      Clock::time_point deadline) {
    RequireOpen("StreamSocket::Write to");
    const char* bytes = static_cast<const char*>(buffer);
    unsigned int written = 0;
    // Loops until every byte is sent or the deadline passes; a size of 0 sends nothing and returns
    // 0.
    while (written < size) {
        const ssize_t sent =
            ::send(descriptor, bytes + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            written += static_cast<unsigned int>(sent);
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Fail("StreamSocket::Write of " + std::to_string(size) + " bytes to", errno);
            }
            if (!Await(POLLOUT, deadline, "StreamSocket::Write (poll) to")) {
                // Once the deadline passes, the count so far is returned: for example, 8192 of
                // 10000 bytes if the peer stopped reading after that.
                break;
            }
        }
    }
    return written;
}

unsigned int StreamSocket::Write(const void* buffer, unsigned int size) {
    return WriteUntil(buffer, size, Clock::time_point::max());
}

unsigned int StreamSocket::Write(const void* buffer, unsigned int size,
                                 std::chrono::milliseconds timeout) {
    return WriteUntil(buffer, size, DeadlineAfter(timeout));
}

PeerCredentials StreamSocket::GetPeerCredentials() const {
    RequireOpen("StreamSocket::GetPeerCredentials of");
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the peer's pid, uid and gid as they were when the connection was made.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        Fail("StreamSocket::GetPeerCredentials of", errno);
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace zarl::util
