#include <zarl/util/LoggerMgr.h>

#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>

#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

namespace zarl::util {

namespace {

// Where entries go: at most one of a file descriptor, syslog and a sink.
struct Destination {
    std::mutex mutex;
    int fd = -1;
    bool ownsFd = false;
    bool toSyslog = false;
    // openlog() keeps the pointer, so the text lives here until closelog().
    std::string ident;
    LoggerMgr::Sink sink;
};

// Never destroyed, like the logger itself.
Destination& Shared() {
    static auto* const destination = new Destination;
    return *destination;
}

// Set while this thread runs the sink: an entry the sink logs itself is dropped, since
// the lock it would need is held.
thread_local bool inSink = false;

// Replaces the destination: under its lock, closes the current one, lets `choose` set
// up the next one and publishes `maxLevel`, or 0 when `choose` returns false. The old
// sink is destroyed after the lock is released, so its destructor may log.
template <class Choose>
void Switch(std::atomic<std::uint32_t>& activeLevel, unsigned maxLevel, Choose choose) {
    LoggerMgr::Sink old;
    Destination& to = Shared();
    const std::lock_guard<std::mutex> lock(to.mutex);
    if (to.ownsFd) {
        ::close(to.fd);
    }
    to.fd = -1;
    to.ownsFd = false;
    if (to.toSyslog) {
        ::closelog();
        to.toSyslog = false;
    }
    old.swap(to.sink);
    activeLevel.store(choose(to) ? maxLevel : 0, std::memory_order_relaxed);
}

}  // namespace

template <>
LoggerMgr& Singleton<LoggerMgr>::Instance() {
    // Never destroyed: a job that is still running while the process exits may log
    // after every static destructor has run. A child made by fork() gets the logger
    // with its lock free, whatever the parent's other threads were doing.
    static LoggerMgr* const instance = [] {
        auto* logger = new LoggerMgr;
        pthread_atfork([] { Shared().mutex.lock(); }, [] { Shared().mutex.unlock(); },
                       [] { Shared().mutex.unlock(); });
        return logger;
    }();
    return *instance;
}

void LoggerMgr::OpenStderr(unsigned maxLevel) {
    Switch(activeLevel, maxLevel, [](Destination& to) {
        to.fd = STDERR_FILENO;
        return true;
    });
}

void LoggerMgr::Open(const std::string& path, unsigned maxLevel) {
    const int newFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (newFd < 0) {
        const int error = errno;
        throw Exception(
            ErrnoMessage("LoggerMgr::Open: cannot open log file \"" + path + '"', error));
    }
    Switch(activeLevel, maxLevel, [newFd](Destination& to) {
        to.fd = newFd;
        to.ownsFd = true;
        return true;
    });
}

void LoggerMgr::OpenSyslog(const std::string& ident, unsigned maxLevel) {
    std::string copy = ident;  // the old ident, after the swap, is freed after closelog()
    Switch(activeLevel, maxLevel, [&copy](Destination& to) {
        to.ident.swap(copy);
        ::openlog(to.ident.c_str(), LOG_PID, LOG_USER);
        to.toSyslog = true;
        return true;
    });
}

void LoggerMgr::SetSink(Sink sink, unsigned maxLevel) {
    Switch(activeLevel, maxLevel, [&sink](Destination& to) {
        to.sink.swap(sink);
        return static_cast<bool>(to.sink);
    });
}

void LoggerMgr::Close() {
    Switch(activeLevel, 0, [](Destination&) { return false; });
}

namespace {

// A level's name in a file and its syslog priority; any level above kDebug (or 0) is a
// debug one.
struct LevelForm {
    const char* name;
    int priority;
};

LevelForm FormOf(unsigned level) {
    static constexpr LevelForm kForms[] = {
        {"ERROR", LOG_ERR}, {"WARNING", LOG_WARNING}, {"INFO", LOG_INFO}, {"DEBUG", LOG_DEBUG}};
    return kForms[level >= LoggerMgr::kError && level <= LoggerMgr::kDebug ? level - 1 : 3];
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

// "<UTC time> LEVEL file:line message\n", the message's line breaks and backslashes
// escaped so that the entry is one line.
std::string FileLine(unsigned level, const char* file, unsigned line, std::string_view message) {
    tm utc{};
    const long micros = ReadUtc(utc);
    char stamp[32];
    (void)std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char header[96];
    (void)std::snprintf(header, sizeof header, "%s.%06ldZ %s ", stamp, micros, FormOf(level).name);
    std::string text = header;
    text += file;
    text += ':';
    text += std::to_string(line);
    text += ' ';
    text.reserve(text.size() + message.size() + 1);
    for (const char c : message) {
        switch (c) {
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\\':
                text += "\\\\";
                break;
            default:
                text += c;
        }
    }
    text += '\n';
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
    if (!IsActive(level) || inSink) {
        return;
    }
    try {
        va_list args;
        va_start(args, format);
        std::string text;
        try {
            text = FormatStringHelper(format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
        std::string_view message = text;
        while (!message.empty() && message.back() == '\n') {
            message.remove_suffix(1);
        }
        const char* const source = file != nullptr ? file : "?";
        Destination& to = Shared();
        const std::lock_guard<std::mutex> lock(to.mutex);
        if (!IsActive(level)) {  // closed, or lowered, meanwhile
            return;
        }
        if (to.fd >= 0) {
            WriteAll(to.fd, FileLine(level, source, line, message));
        } else if (to.toSyslog) {
            ::syslog(FormOf(level).priority, "%s:%u %.*s", source, line,
                     static_cast<int>(message.size()), message.data());
        } else if (to.sink) {
            struct InSink {
                InSink() { inSink = true; }
                ~InSink() { inSink = false; }
            } const running;
            to.sink(level, source, line, message);
        }
    } catch (...) {
        // Out of memory, a bad format or a throwing sink: the entry is lost, the caller
        // goes on.
    }
}

}  // namespace zarl::util
