#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <zarl/util/Export.h>
#include <zarl/util/Socket.h>

namespace zarl::util {

// Who is at the other end of a Unix socket, as the kernel recorded it when the
// connection was made (SO_PEERCRED): the peer's process id, user id and group id.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A connected Unix stream socket (AF_UNIX, SOCK_STREAM), close-on-exec. Errors name
// the socket's path: the one connected to, or for an accepted or adopted socket the
// path of either end that has one.
//
// Write sends every byte: it goes on after partial writes and interrupted calls, waits
// for room when the socket is non-blocking, and never raises SIGPIPE (a peer that has
// gone makes it throw EPIPE, on any thread). Read returns 0 at the end of the stream.
// Blocking and non-blocking descriptors behave the same: the socket waits with poll()
// where the kernel would refuse with EAGAIN.
//
// One thread at a time, like every Socket. Movable, not copyable; a moved-from socket
// is closed. A child made by fork() shares the connection with its parent: bytes one
// of them reads, the other does not see.
class ZARL_UTIL_API StreamSocket : public Socket {
  public:
    // Connects to the listening socket at `path`, waiting up to `timeout` while its
    // backlog of unaccepted connections is full (a zero or negative timeout does not
    // wait; every duration up to milliseconds::max() is honoured). The socket is
    // blocking. Throws Exception naming the path and the cause: no such file, nobody
    // listening there (a stale socket file: "Connection refused"), no permission, the
    // timeout, or a path that cannot be a socket address (empty, longer than 107 bytes,
    // holding a NUL byte).
    static StreamSocket Connect(const std::string& path, std::chrono::milliseconds timeout);

    // Takes over `descriptor`, which must be a connected Unix stream socket (one
    // inherited from a supervisor, say), and makes it close-on-exec; its blocking mode
    // is kept. Throws Exception naming the descriptor and the reason when it is not
    // one; the descriptor is then left open and unchanged.
    static StreamSocket Adopt(int descriptor);

    StreamSocket(StreamSocket&& other) noexcept;
    StreamSocket& operator=(StreamSocket&& other) noexcept;
    ~StreamSocket() override;

    // Waits until at least one byte can be read and returns how many were stored (at
    // most `size`); 0 at the end of the stream, or when `size` is 0. Throws Exception
    // when the socket is closed or the connection fails (reset by the peer, say).
    unsigned int Read(void* buffer, unsigned int size) override;

    // The same, waiting at most `timeout` (a zero or negative one only looks):
    // nothing when no byte came in time.
    std::optional<unsigned int> Read(void* buffer, unsigned int size,
                                     std::chrono::milliseconds timeout);

    // Sends all `size` bytes, however many calls and waits that takes, and returns
    // `size`. Throws Exception when the socket is closed or the connection fails
    // (EPIPE once the peer has closed); some of the bytes may have been sent then.
    unsigned int Write(const void* buffer, unsigned int size) override;

    // The same, waiting at most `timeout` for room: returns the number of bytes sent,
    // `size` when all went. Fewer leave the stream in the middle of what was written.
    unsigned int Write(const void* buffer, unsigned int size, std::chrono::milliseconds timeout);

    // The peer's credentials. Throws Exception when the socket is closed.
    PeerCredentials GetPeerCredentials() const;

    // The path that messages name (see the class comment); "an unnamed Unix socket"
    // when neither end has one.
    std::string GetPath() const { return PeerName(); }

  private:
    // Internal, so kept out of the exported symbols.
    friend class StreamListener;
    // Owns `descriptor` from here on; `name` is what messages call it.
    __attribute__((visibility("hidden")))
    StreamSocket(int descriptor, const sockaddr_un& name) noexcept;

    // Waits for `events` on the descriptor until `deadline`; false at the deadline.
    __attribute__((visibility("hidden"))) bool Await(short events,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const char* operation) const;
    __attribute__((visibility("hidden"))) std::optional<unsigned int> ReadUntil(
        void* buffer, unsigned int size, std::chrono::steady_clock::time_point deadline);
    __attribute__((visibility("hidden"))) unsigned int WriteUntil(
        const void* buffer, unsigned int size, std::chrono::steady_clock::time_point deadline);
};

}  // namespace zarl::util
