#include "LogStream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>

#include <zarl/util/Deadline.h>
#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

namespace zarl::util {

namespace {

// Waits until `fd` has room for a write (or reports an error or hang-up, which the
// write then returns), at most until `deadline`. False with errno EAGAIN when the
// deadline passed first.
bool WaitForRoom(int fd, LogStream::Clock::time_point deadline) {
    for (;;) {
        const std::chrono::milliseconds slice = WaitSlice(deadline);
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready == 0 && slice.count() == 0) {
            errno = EAGAIN;
            return false;
        }
    }
}

// write() that never raises SIGPIPE: an entry for a pipe whose reader has gone is
// dropped, it does not kill the process. SIGPIPE is blocked on this thread around the
// write, and the one the write raised is taken back before the old mask returns.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = ::write(fd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        const timespec noWait{};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

}  // namespace

LogStream LogStream::Stderr() noexcept {
    LogStream stream;
    stream.follows = true;
    stream.FollowStderr();
    return stream;
}

LogStream LogStream::File(const std::string& path) {
    LogStream stream;
    stream.fd = ::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (stream.fd < 0) {
        const int error = errno;
        throw Exception(
            ErrnoMessage("LoggerMgr::Open: cannot open log file \"" + path + '"', error));
    }
    stream.owned = true;
    return stream;
}

LogStream LogStream::OwnSocket(int socket) noexcept {
    LogStream stream;
    stream.fd = socket;
    stream.owned = true;
    stream.way = Way::kSend;
    return stream;
}

LogStream::LogStream(LogStream&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      owned(std::exchange(other.owned, false)),
      way(other.way),
      follows(std::exchange(other.follows, false)),
      device(other.device),
      inode(other.inode),
      rest(std::move(other.rest)) {}

LogStream& LogStream::operator=(LogStream&& other) noexcept {
    if (this != &other) {
        Release();
        fd = std::exchange(other.fd, -1);
        owned = std::exchange(other.owned, false);
        way = other.way;
        follows = std::exchange(other.follows, false);
        device = other.device;
        inode = other.inode;
        rest = std::move(other.rest);
        other.rest.clear();
    }
    return *this;
}

LogStream::~LogStream() {
    Release();
}

void LogStream::Release() noexcept {
    if (owned) {
        ::close(fd);
    }
    fd = -1;
    owned = false;
}

void LogStream::FollowStderr() noexcept {
    struct stat now {};
    if (::fstat(STDERR_FILENO, &now) != 0) {
        Release();  // closed: entries fail with EBADF until it is open again
        rest.clear();
        return;
    }
    // Without a description of its own yet (no /proc, or a FIFO without a reader
    // then), it tries again at every entry.
    if (fd >= 0 && way != Way::kPollFirst && now.st_dev == device && now.st_ino == inode) {
        return;
    }
    Release();
    if (now.st_dev != device || now.st_ino != inode) {
        rest.clear();  // the tail of an entry for another file
    }
    device = now.st_dev;
    inode = now.st_ino;
    fd = STDERR_FILENO;
    way = Way::kWrite;
    if (S_ISSOCK(now.st_mode)) {
        way = Way::kSend;
    } else if (S_ISFIFO(now.st_mode) || S_ISCHR(now.st_mode)) {
        const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            fd = own;
            owned = true;
        } else {
            way = Way::kPollFirst;
        }
    }
}

bool LogStream::Put(std::string_view entry, Clock::time_point deadline) {
    if (follows) {
        FollowStderr();
    }
    if (!rest.empty()) {
        rest.erase(0, Write(rest, deadline));
        if (!rest.empty()) {
            if (errno != EAGAIN) {
                rest.clear();  // the stream failed: that tail is lost
            }
            return false;
        }
    }
    const std::size_t done = Write(entry, deadline);
    if (done == entry.size()) {
        return true;
    }
    if (done == 0 || errno != EAGAIN) {
        return false;
    }
    rest.assign(entry.substr(done));
    return true;
}

std::size_t LogStream::Write(std::string_view bytes, Clock::time_point deadline) noexcept {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (fd < 0) {
            errno = EBADF;
            break;
        }
        if (way == Way::kPollFirst && !WaitForRoom(fd, deadline)) {
            break;
        }
        const char* const at = bytes.data() + done;
        // On a shared blocking pipe, room for a write of up to PIPE_BUF bytes is what
        // poll() reports, so one that size does not wait for the reader.
        const std::size_t left = way == Way::kPollFirst
                                     ? std::min<std::size_t>(bytes.size() - done, PIPE_BUF)
                                     : bytes.size() - done;
        const ssize_t n = way == Way::kSend ? ::send(fd, at, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : WriteWithoutSigpipe(fd, at, left);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EIO;  // nothing taken and no error: give up rather than spin
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN || way == Way::kPollFirst || !WaitForRoom(fd, deadline)) {
            break;
        }
    }
    return done;
}

}  // namespace zarl::util
