#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <zarl/util/Export.h>
#include <zarl/util/StreamSocket.h>

namespace zarl::util {

// A listening Unix stream socket and the socket file it made: the endpoint of a server.
//
// The file usually lives in a directory every user may write to (/tmp), so making it
// follows these rules:
// - a symbolic link at the path is never followed, and nothing but a stale socket of
//   the process's own effective user is ever removed (stale: connect() is refused, so
//   no server listens there); a path where a server answers is refused, naming the
//   server's pid; any other file (a link, a regular file, a directory, a socket of
//   another user) is refused and left as it is;
// - the file never has more permission bits than `mode`: the socket is given them
//   before the file is made (the umask may take some away), and they are set exactly
//   right after;
// - the socket listens right after its file is made, and a socket file that refuses a
//   connection is asked again 20 ms later before it is taken for stale: of two servers
//   starting on one path at once, one gets it and the other is refused;
// - Close() removes the file only if it is still the one made (same device and inode),
//   and only in the process that made it.
//
// The listening descriptor is close-on-exec and non-blocking, so an event loop can wait
// on it (readable: a connection waits) and Accept without blocking.
//
// One thread at a time. Movable, not copyable. A child made by fork() shares the
// listening socket with its parent; closing or destroying the child's copy leaves the
// file alone.
class ZARL_UTIL_API StreamListener {
  public:
    static constexpr unsigned kDefaultMode = 0660;

    // Makes the socket file at `path` with permission bits `mode` (at most 0777) and
    // listens with a backlog of `backlog` waiting connections (the kernel caps it at
    // net.core.somaxconn). Throws Exception naming the path and the cause: a bad path
    // (see StreamSocket::Connect), a mode above 0777, a file the rules above refuse
    // (for a live server: "... is in use by the server with pid N"), or a system call
    // that fails. Nothing is left behind then.
    explicit StreamListener(std::string path, unsigned mode = kDefaultMode, int backlog = 4096);
    ~StreamListener();

    StreamListener(StreamListener&& other) noexcept;
    StreamListener& operator=(StreamListener&& other) noexcept;
    StreamListener(const StreamListener&) = delete;
    StreamListener& operator=(const StreamListener&) = delete;

    // The next waiting connection as a blocking, close-on-exec socket, or nothing when
    // none waits. Throws Exception naming the path and the errno text when accept()
    // fails (EMFILE when the process has no descriptor left: the connection then stays
    // waiting), or when the listener is closed.
    std::optional<StreamSocket> Accept();

    // Removes the file as the class comment says, then closes the descriptor; does
    // nothing the second time. Never throws: there is nothing a caller could do.
    void Close() noexcept;

    bool IsOpen() const noexcept { return descriptor != -1; }
    int GetDescriptor() const noexcept { return descriptor; }
    const std::string& GetPath() const noexcept { return path; }

  private:
    std::string path;
    int descriptor = -1;
    // The file made: its identity, and the process that made it.
    dev_t device = 0;
    ino_t inode = 0;
    pid_t owner = 0;
};

}  // namespace zarl::util
