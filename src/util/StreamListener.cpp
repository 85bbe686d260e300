#include <zarl/util/StreamListener.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <zarl/util/Exception.h>

#include "SocketAddress.h"

namespace zarl::util {

namespace {

std::string KindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return "a regular file";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "a file of another kind";
}

std::string Octal(unsigned mode) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0%o", mode);
    return text;
}

// A descriptor closed when the object ends.
class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd(fd) {}
    ~Descriptor() {
        if (fd != -1) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const noexcept { return fd; }

  private:
    int fd;
};

// How long a socket file that refused a connection is given before it is taken for
// stale: far longer than a server takes from its bind() to its listen().
constexpr std::chrono::milliseconds kSecondLook(20);

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Makes room at `path` for a new socket file, by the rules of the class comment: does
// nothing when nothing is there, removes a stale socket of this user, throws for
// anything else.
void ClearTheWay(const std::string& path, const sockaddr_un& address) {
    const std::string name = "StreamListener: " + path;
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw Exception(ErrnoMessage(name + ": lstat", errno));
    }
    if (S_ISLNK(found.st_mode)) {
        throw Exception(name + " is a symbolic link; it is neither followed nor removed");
    }
    if (!S_ISSOCK(found.st_mode)) {
        throw Exception(name + " exists and is " + KindOf(found.st_mode) +
                        ", not a socket; it is left as it is");
    }
    // A socket file: a connection tells whether a server listens there. Non-blocking,
    // so a server whose backlog is full does not hold this up. A refusal is asked
    // again a little later: a server starting there is refused between its bind() and
    // its listen(), and its file must not be taken for a stale one.
    int error = ECONNREFUSED;
    for (int attempt = 0; attempt < 2 && error == ECONNREFUSED; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(kSecondLook);
        }
        const Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (probe.Get() == -1) {
            throw Exception(ErrnoMessage(name + ": socket() for a probe", errno));
        }
        if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            ucred server{};
            socklen_t length = sizeof server;
            ::getsockopt(probe.Get(), SOL_SOCKET, SO_PEERCRED, &server, &length);
            throw Exception(name + " is in use by the server with pid " +
                            std::to_string(server.pid) + " (uid " + std::to_string(server.uid) +
                            ")");
        }
        error = errno;
    }
    if (error == EAGAIN) {
        throw Exception(name + " is in use by a server (its backlog of connections is full)");
    }
    if (error != ECONNREFUSED) {
        throw Exception(
            ErrnoMessage(name + ": cannot tell whether a server listens there (connect)", error));
    }
    if (found.st_uid != ::geteuid()) {
        throw Exception(name + " is a stale socket of uid " + std::to_string(found.st_uid) +
                        "; only its owner removes it (this process runs as uid " +
                        std::to_string(::geteuid()) + ")");
    }
    // Removed only if it is still the socket just probed.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !SameFile(found, now)) {
        throw Exception(name + " changed while it was being checked; it is left as it is");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw Exception(ErrnoMessage(name + ": removing the stale socket", errno));
    }
}

}  // namespace

StreamListener::StreamListener(std::string where, unsigned mode, int backlog)
    : path(std::move(where)) {
    const sockaddr_un address = detail::UnixAddress(path, "StreamListener");
    const std::string name = "StreamListener: " + path;
    if (mode > 0777) {
        throw Exception(name + ": mode " + Octal(mode) + " has bits beyond 0777");
    }
    ClearTheWay(path, address);
    descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor == -1) {
        throw Exception(ErrnoMessage(name + ": socket()", errno));
    }
    try {
        // Linux gives the file the socket's mode less the umask at bind(): set before,
        // the file never has more than `mode`.
        if (::fchmod(descriptor, static_cast<mode_t>(mode)) != 0) {
            throw Exception(ErrnoMessage(name + ": fchmod on the socket", errno));
        }
        if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            throw Exception(error == EADDRINUSE
                                ? name +
                                      " was made by another process meanwhile; it is left as it is"
                                : ErrnoMessage(name + ": bind", error));
        }
        // At once: while the socket is bound and not listening, a connection is refused
        // as if the file were stale (see ClearTheWay).
        if (::listen(descriptor, backlog) != 0) {
            throw Exception(ErrnoMessage(name + ": listen", errno));
        }
        struct stat made {};
        if (::lstat(path.c_str(), &made) != 0 || !S_ISSOCK(made.st_mode) ||
            made.st_uid != ::geteuid()) {
            throw Exception(name + " was replaced right after it was made; it is left as it is");
        }
        device = made.st_dev;
        inode = made.st_ino;
        owner = ::getpid();  // from here on Close() removes the file
        // The exact bits, now that the umask has had its say; the file is never
        // followed should it have become a link.
        struct stat now {};
        if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) !=
            0) {
            throw Exception(ErrnoMessage(name + ": fchmodat", errno));
        }
        if (::lstat(path.c_str(), &now) != 0 || !SameFile(made, now)) {
            throw Exception(name + " was replaced right after it was made; it is left as it is");
        }
    } catch (...) {
        Close();
        throw;
    }
}

StreamListener::~StreamListener() {
    Close();
}

StreamListener::StreamListener(StreamListener&& other) noexcept
    : path(std::move(other.path)),
      descriptor(std::exchange(other.descriptor, -1)),
      device(other.device),
      inode(other.inode),
      owner(std::exchange(other.owner, 0)) {}

StreamListener& StreamListener::operator=(StreamListener&& other) noexcept {
    if (this != &other) {
        Close();
        path = std::move(other.path);
        descriptor = std::exchange(other.descriptor, -1);
        device = other.device;
        inode = other.inode;
        owner = std::exchange(other.owner, 0);
    }
    return *this;
}

std::optional<StreamSocket> StreamListener::Accept() {
    if (descriptor == -1) {
        throw Exception("StreamListener::Accept on " + path + " failed: the listener is closed");
    }
    const sockaddr_un name = detail::UnixAddress(path, "StreamListener::Accept");
    for (;;) {
        const int fd = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd != -1) {
            return StreamSocket(fd, name);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        // A connection that went away before it was accepted, or a signal: go on.
        if (errno != EINTR && errno != ECONNABORTED) {
            throw Exception(ErrnoMessage("StreamListener::Accept on " + path + " failed", errno));
        }
    }
}

void StreamListener::Close() noexcept {
    if (descriptor == -1) {
        return;
    }
    if (owner != 0 && owner == ::getpid()) {
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode) {
            ::unlink(path.c_str());
        }
    }
    ::close(std::exchange(descriptor, -1));
}

}  // namespace zarl::util
