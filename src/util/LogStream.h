#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zarl::util {

// A descriptor that log entries go to, written without ever blocking past a deadline:
// standard error, a file, or a connected socket of the stream's own.
//
// The descriptor of standard error shares its open file description (and so its
// O_NONBLOCK flag) with other processes, the shell's among them, so the flag is never
// changed there. A pipe, FIFO or terminal is reopened through /proc/self/fd/2 instead,
// which gives a description of the stream's own that can be non-blocking; a socket is
// written with send(MSG_DONTWAIT); a regular file does not stall. Without /proc (or
// for a FIFO that has no reader yet), it waits until poll() reports room and then
// writes on the shared descriptor, PIPE_BUF bytes at a time: room for that much is
// what poll() reports on a pipe, though another writer may take it first, and a
// terminal may still wait.
//
// Not thread-safe: the logger serialises its calls.
class LogStream {
  public:
    using Clock = std::chrono::steady_clock;

    // Closed: Put() writes nothing.
    LogStream() = default;
    // Standard error, as it is at each entry: when descriptor 2 comes to refer to
    // another file, the stream follows it.
    static LogStream Stderr() noexcept;
    // The file at `path`, opened for appending (created with mode 0644), close-on-exec
    // and non-blocking, so that neither the open nor a write waits for a FIFO's reader.
    // Throws Exception naming the path and the errno text.
    static LogStream File(const std::string& path);
    // A connected socket that the stream then owns and closes.
    static LogStream OwnSocket(int socket) noexcept;

    LogStream(LogStream&& other) noexcept;
    LogStream& operator=(LogStream&& other) noexcept;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream();

    bool IsOpen() const noexcept { return follows || fd >= 0; }

    // Writes one entry, whole: false when none of it went out by `deadline` (or the
    // write failed), and the entry is dropped. When only a part went out, the rest is
    // kept and goes out first at the next call, so that a torn entry never lets another
    // one into its middle; until that rest is out, every entry is refused.
    bool Put(std::string_view entry, Clock::time_point deadline);

    // True while the rest of an entry waits to go out.
    bool HasRest() const noexcept { return !rest.empty(); }

    // Forgets the rest of a torn entry (a child made by fork(): the parent ends it).
    void ForgetRest() noexcept { rest.clear(); }

    // Writes as much of `bytes` as goes out by `deadline` and returns that count; when
    // it is short, errno tells why (EAGAIN: no room in time). Never raises SIGPIPE.
    std::size_t Write(std::string_view bytes, Clock::time_point deadline) noexcept;

  private:
    enum class Way {
        kWrite,      // write() on a descriptor that is non-blocking or never stalls
        kSend,       // send(MSG_DONTWAIT) on a socket
        kPollFirst,  // poll() for room, then write() on a shared blocking descriptor
    };

    // Takes standard error as it is now, unless it still is the file taken last.
    void FollowStderr() noexcept;
    void Release() noexcept;

    int fd = -1;
    bool owned = false;  // fd is the stream's, closed with it
    Way way = Way::kWrite;
    bool follows = false;  // standard error, followed at each entry
    // What descriptor 2 referred to when it was last taken.
    dev_t device = 0;
    ino_t inode = 0;
    std::string rest;  // the part of a torn entry still to go out
};

}  // namespace zarl::util
