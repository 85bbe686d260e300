#pragma once

#include <atomic>
#include <chrono>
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
//   file.cpp:42 message", with one write() call where the file takes it whole, so
//   entries of several threads or processes appending to one file never interleave.
//   Inside the message a line feed is written as the two characters \n, a carriage
//   return as \r and a backslash as \\, so a multi-line message (an Exception's
//   Report()) stays one line and reads back unambiguously;
// - to syslog as one record, "file.cpp:42 message", the message unchanged;
// - to the sink as one call with the message unchanged.
//
// The message is the formatted text without its trailing line feeds. Obtain the logger
// through Singleton<LoggerMgr>::Instance(); it is never destroyed. A chosen level of 0
// logs nothing; any other (up to UINT_MAX) logs errors at least. Every member is safe
// from any thread.
//
// A log that stops reading never stops the process. No entry waits longer than
// kWriteWait for a file, standard error or syslog to take it (a pipe, terminal or socket
// whose reader has stalled), nor longer than kLockWait for another thread's entry to
// go out first; an entry that would have to is dropped. Once one has been dropped,
// the next ones are tried without waiting at all until the destination takes one
// again, so a stalled log costs each entry one attempt and no more. The entry that the
// destination takes next is preceded by one entry of level kError saying how many were
// dropped ("LoggerMgr: 3 entries dropped before this one (the log stalled or
// failed)"), and GetDroppedCount() counts them all. What does go out stays whole and in
// order: a stream that took only part of an entry gets the rest before anything else,
// and refuses later entries until then. Entries from different processes that share
// one pipe or terminal may still interleave when longer than PIPE_BUF (4,096 bytes), as
// with any writer.
class ZARL_UTIL_API LoggerMgr {
  public:
    enum Level : unsigned { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

    // The longest an entry waits for its destination to take it: long enough for a
    // reader that is merely busy, short enough that a stalled one costs a thread, or a
    // process on its way out, at most this once.
    static constexpr std::chrono::milliseconds kWriteWait{100};
    // The longest an entry waits for the entry of another thread to go out first. A
    // write holds the logger's lock for at most kWriteWait; only a sink can hold it
    // longer, and once its call has lasted this long, other entries no longer wait at
    // all until it returns.
    static constexpr std::chrono::milliseconds kLockWait{1000};

    // Receives each entry: its level, the file ("?" for a null one) and line given to
    // Log(), and the message. `file` and `message` are valid during the call only.
    using Sink = std::function<void(unsigned level, const char* file, unsigned line,
                                    std::string_view message)>;

    LoggerMgr(const LoggerMgr&) = delete;
    LoggerMgr& operator=(const LoggerMgr&) = delete;

    // Logs entries up to `maxLevel` to standard error: to whatever descriptor 2 refers
    // to at each entry. Its open file description is shared (with the shell, among
    // others), so its flags are never changed: a pipe, FIFO or terminal is written
    // through a non-blocking description of the logger's own (opened through
    // /proc/self/fd/2, close-on-exec), a socket with send(MSG_DONTWAIT). Where that
    // description cannot be had (no /proc, or a FIFO without a reader yet), the shared
    // descriptor is written PIPE_BUF bytes at a time once poll() reports room, which
    // on a pipe does not wait unless another writer takes that room first.
    void OpenStderr(unsigned maxLevel = kInfo);

    // Appends entries up to `maxLevel` to the file at `path`, creating it (mode 0644,
    // close-on-exec) if needed. Opened non-blocking: a FIFO without a reader is refused
    // rather than waited for. Throws Exception naming the path and the errno text; the
    // logger is then left as it was.
    void Open(const std::string& path, unsigned maxLevel = kInfo);

    // Sends entries up to `maxLevel` to syslog, on a socket of the logger's own
    // connected to /dev/log (reconnected when the collector restarts), as glibc's
    // syslog() with openlog(ident, LOG_PID, LOG_USER) would: "<PRI>Mmm dd hh:mm:ss
    // ident[pid]: file.cpp:42 message", in local time. kError is sent as LOG_ERR,
    // kWarning as LOG_WARNING, kInfo as LOG_INFO, kDebug and above as LOG_DEBUG. The
    // program's own openlog() and syslog() are left alone. Throws std::bad_alloc only,
    // leaving the logger as it was.
    void OpenSyslog(const std::string& ident, unsigned maxLevel = kInfo);

    // Hands entries up to `maxLevel` to `sink`; an empty one logs nothing. The sink is
    // called on the logging thread with the logger's lock held, one entry at a time, so
    // once SetSink() or Close() has returned the previous sink is never called again;
    // they wait for a call under way to return. An entry the sink logs itself is
    // dropped (and not counted); Open(), OpenStderr(), OpenSyslog(), SetSink() and
    // Close() called from the sink throw Exception. Whatever it throws is caught, and
    // that entry is dropped. The sink may fork(): the child goes on with the logger's
    // lock held by the sink call it is in, released when that call returns, and then
    // logs as any process does. The replaced sink is destroyed after the lock is
    // released, so its destructor may log. A child made by fork() keeps the sink.
    void SetSink(Sink sink, unsigned maxLevel = kInfo);

    // Stops logging, closes a file opened by Open() and the socket of OpenSyslog(), and
    // drops the sink.
    void Close();

    // The active test: true when entries of `level` are written. One relaxed atomic
    // read, no lock.
    bool IsActive(unsigned level = kError) const noexcept {
        const std::uint32_t highest = activeLevel.load(std::memory_order_relaxed);
        return highest != 0 && level <= highest;
    }

    // Writes one entry made from `format` and its arguments as by printf. Entries above
    // the active level are dropped unseen. Never throws and never waits past the bounds
    // above: an entry that fails on its way (out of memory, a bad format, a failing or
    // stalled destination, a throwing sink) is dropped and counted, since there is
    // nowhere left to report it; a pipe without a reader raises no SIGPIPE. Safe from
    // any thread, and in a child made by fork() whatever the parent's threads were
    // doing.
    void Log(unsigned level, const char* file, unsigned line, const char* format, ...) noexcept
        __attribute__((format(printf, 5, 6)));

    // The entries dropped since the process started (in a child made by fork(), since
    // the fork): entries of an active level that did not go out, for any of the reasons
    // Log() gives. One relaxed atomic read, no lock.
    std::uint64_t GetDroppedCount() const noexcept;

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
