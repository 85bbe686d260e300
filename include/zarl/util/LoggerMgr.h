#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <zarl/util/Export.h>
#include <zarl/util/Singleton.h>

namespace zarl::util {

// The process-wide log. Inactive until one of Open(), OpenStderr(), OpenSyslog() or
// SetSink() chooses where entries go; each of them replaces the previous choice. An
// entry of a level up to the chosen one then goes out whole, as one unit:
//
// - to a file or standard error as one line, "2026-12-06T07:30:01.123456Z ERROR
//   file.cpp:42 message", with one write() call, so entries of several threads or
//   processes appending to one file never interleave. Inside the message a line feed
//   is written as the two characters \n, a carriage return as \r and a backslash as \\,
//   so a multi-line message (an Exception's Report()) stays one line and reads back
//   unambiguously;
// - to syslog as one record, "file.cpp:42 message", the message unchanged;
// - to the sink as one call with the message unchanged.
//
// The message is the formatted text without its trailing line feeds. Obtain the logger
// through Singleton<LoggerMgr>::Instance(); it is never destroyed. A chosen level of 0
// logs nothing; any other (up to UINT_MAX) logs errors at least. Every member is safe
// from any thread.
class ZARL_UTIL_API LoggerMgr {
  public:
    enum Level : unsigned { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

    // Receives each entry: its level, the file ("?" for a null one) and line given to
    // Log(), and the message. `file` and `message` are valid during the call only.
    using Sink = std::function<void(unsigned level, const char* file, unsigned line,
                                    std::string_view message)>;

    LoggerMgr(const LoggerMgr&) = delete;
    LoggerMgr& operator=(const LoggerMgr&) = delete;

    // Logs entries up to `maxLevel` to standard error.
    void OpenStderr(unsigned maxLevel = kInfo);

    // Appends entries up to `maxLevel` to the file at `path`, creating it (mode 0644,
    // close-on-exec) if needed. Throws Exception naming the path and the errno text;
    // the logger is then left as it was.
    void Open(const std::string& path, unsigned maxLevel = kInfo);

    // Sends entries up to `maxLevel` to syslog: openlog(ident, LOG_PID, LOG_USER), so it
    // replaces any ident the program gave openlog() itself; the logger keeps its copy of
    // `ident` for as long as syslog may use it. kError is sent as LOG_ERR, kWarning as
    // LOG_WARNING, kInfo as LOG_INFO, kDebug and above as LOG_DEBUG. Throws
    // std::bad_alloc only, leaving the logger as it was.
    void OpenSyslog(const std::string& ident, unsigned maxLevel = kInfo);

    // Hands entries up to `maxLevel` to `sink`; an empty one logs nothing. The sink is
    // called on the logging thread with the logger's lock held, one entry at a time, so
    // once SetSink() or Close() has returned the previous sink is never called again.
    // Hence the sink must not call Open(), OpenStderr(), OpenSyslog(), SetSink() or
    // Close() (a deadlock); an entry that it logs itself is dropped. Whatever it throws
    // is caught, and that entry is lost. The replaced sink is destroyed after the lock
    // is released, so its destructor may log. A child made by fork() keeps the sink.
    void SetSink(Sink sink, unsigned maxLevel = kInfo);

    // Stops logging, closes a file opened by Open() and syslog opened by OpenSyslog(),
    // and drops the sink.
    void Close();

    // The active test: true when entries of `level` are written. One relaxed atomic
    // read, no lock.
    bool IsActive(unsigned level = kError) const noexcept {
        const std::uint32_t highest = activeLevel.load(std::memory_order_relaxed);
        return highest != 0 && level <= highest;
    }

    // Writes one entry made from `format` and its arguments as by printf. Entries above
    // the active level are dropped. Never throws: a failing write is dropped too, since
    // there is nowhere left to report it; a pipe without a reader raises no SIGPIPE.
    // Safe from any thread, and in a child made by fork() whatever the parent's threads
    // were doing.
    void Log(unsigned level, const char* file, unsigned line, const char* format, ...) noexcept
        __attribute__((format(printf, 5, 6)));

  private:
    friend class Singleton<LoggerMgr>;
    LoggerMgr() = default;

    // 0: inactive; otherwise the highest level written. Written whole under the
    // logger's lock, read without it.
    std::atomic<std::uint32_t> activeLevel{0};
};

template <>
ZARL_UTIL_API LoggerMgr& Singleton<LoggerMgr>::Instance();

}  // namespace zarl::util

// Logs through the process-wide logger when it is active for `level`; the arguments
// are not even evaluated otherwise. The one way the libraries log.
#define ZARL_LOG(level, ...)                                                                \
    do {                                                                                    \
        if (::zarl::util::Singleton<::zarl::util::LoggerMgr>::Instance().IsActive(level)) { \
            ::zarl::util::Singleton<::zarl::util::LoggerMgr>::Instance().Log(               \
                (level), __FILE__, __LINE__, __VA_ARGS__);                                  \
        }                                                                                   \
    } while (false)
