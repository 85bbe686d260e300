#include <zarl/util/LoggerMgr.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

namespace zarl::util {

template <>
LoggerMgr& Singleton<LoggerMgr>::Instance() {
    // Never destroyed: a job that is still running while the process exits may log
    // after every static destructor has run. A child made by fork() gets the logger
    // with its lock free, whatever the parent's other threads were doing.
    static LoggerMgr* const instance = [] {
        auto* logger = new LoggerMgr;
        pthread_atfork([] { Singleton<LoggerMgr>::Instance().mutex.lock(); },
                       [] { Singleton<LoggerMgr>::Instance().mutex.unlock(); },
                       [] { Singleton<LoggerMgr>::Instance().mutex.unlock(); });
        return logger;
    }();
    return *instance;
}

void LoggerMgr::OpenStderr(unsigned maxLevel) {
    Replace(STDERR_FILENO, false, maxLevel);
}

void LoggerMgr::Open(const std::string& path, unsigned maxLevel) {
    const int newFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (newFd < 0) {
        const int error = errno;
        throw Exception(
            ErrnoMessage("LoggerMgr::Open: cannot open log file \"" + path + '"', error));
    }
    Replace(newFd, true, maxLevel);
}

void LoggerMgr::Close() {
    Replace(-1, false, 0);
}

void LoggerMgr::Replace(int newFd, bool ownsNewFd, unsigned maxLevel) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ownsFd) {
        ::close(fd);
    }
    fd = newFd;
    ownsFd = ownsNewFd;
    active.store(newFd < 0 ? 0 : maxLevel, std::memory_order_relaxed);
}

namespace {

const char* LevelName(unsigned level) {
    switch (level) {
        case LoggerMgr::kError:
            return "ERROR";
        case LoggerMgr::kWarning:
            return "WARNING";
        case LoggerMgr::kInfo:
            return "INFO";
        default:
            return "DEBUG";
    }
}

#if defined(__GLIBC__) && __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)
// A 32-bit time_t ends on 2038-01-19, when clock_gettime starts failing with EOVERFLOW.
// glibc 2.34 and later export the 64-bit calls that -D_TIME_BITS=64 would select; that
// switch itself is not used, since it changes the ABI of everything built with it.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "layout of struct __timespec64");
struct WallTime {
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t padding;
};
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc's names
extern "C" int __clock_gettime64(clockid_t clock, WallTime* now);
extern "C" tm* __gmtime64_r(const std::int64_t* seconds, tm* utc);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
constexpr auto kReadClock = __clock_gettime64;
constexpr auto kBreakDown = __gmtime64_r;
#else
using WallTime = timespec;
constexpr auto kReadClock = clock_gettime;
constexpr auto kBreakDown = gmtime_r;
#endif

// Fills `utc` with the wall-clock time and returns its microseconds.
long ReadUtc(tm& utc) {
    WallTime now{};
    kReadClock(CLOCK_REALTIME, &now);
    kBreakDown(&now.tv_sec, &utc);
    return now.tv_nsec / 1000;
}

std::string EntryHeader(unsigned level, const char* file, unsigned line) {
    tm utc{};
    const long micros = ReadUtc(utc);
    char stamp[32];
    (void)std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char header[96];
    (void)std::snprintf(header, sizeof header, "%s.%06ldZ %s ", stamp, micros, LevelName(level));
    std::string text = header;
    text += file != nullptr ? file : "?";
    text += ':';
    text += std::to_string(line);
    text += ' ';
    return text;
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

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = WriteWithoutSigpipe(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void LoggerMgr::Log(unsigned level, const char* file, unsigned line, const char* format,
                    ...) noexcept {
    if (!IsActive(level)) {
        return;
    }
    try {
        std::string entry = EntryHeader(level, file, line);
        va_list args;
        va_start(args, format);
        try {
            entry += FormatStringHelper(format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
        if (entry.back() != '\n') {
            entry += '\n';
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) {
            WriteAll(fd, entry);
        }
    } catch (...) {
        // Out of memory or a bad format: the entry is lost, the caller goes on.
    }
}

}  // namespace zarl::util
