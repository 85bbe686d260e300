#include <zarl/util/LoggerMgr.h>

#include <pthread.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <zarl/util/Deadline.h>
#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

#include "LogStream.h"
#include "SyslogSocket.h"
#include "WallClock.h"

namespace zarl::util {

namespace {

using Clock = std::chrono::steady_clock;

// Copies of the public bounds, so that those members of the exported class are never
// odr-used, which would export them.
constexpr std::chrono::milliseconds kWriteWait = LoggerMgr::kWriteWait;
constexpr std::chrono::milliseconds kLockWait = LoggerMgr::kLockWait;

// The logger's lock, which a thread holds while its entry goes out. Taken with a bound
// by an entry (TryTake), without one by a change of destination (Take), which must
// wait for a sink call under way.
class Gate {
  public:
    Gate() : Gate(false, nullptr) {}
    // A child's gate made by fork(): see `retired`.
    Gate(bool taken, Gate* replaced) : retired(replaced), busy(taken), since(Clock::now()) {}

    // Waits at most kLockWait, and no longer than until the holder has held the gate
    // for kLockWait: behind a sink call that hangs, entries give up at once.
    bool TryTake() {
        std::unique_lock<std::mutex> lock(mutex);
        const Clock::time_point start = Clock::now();
        while (busy) {
            if (freed.wait_until(lock, std::min(start, since) + kLockWait) ==
                    std::cv_status::timeout &&
                busy) {
                return false;
            }
        }
        TakeLocked();
        return true;
    }

    void Take() {
        std::unique_lock<std::mutex> lock(mutex);
        freed.wait(lock, [this] { return !busy; });
        TakeLocked();
    }

    void Give() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            busy = false;
        }
        freed.notify_one();
    }

  private:
    void TakeLocked() {
        busy = true;
        since = Clock::now();
    }

    // The parent's gate, never destroyed (threads that do not exist in the child may
    // have held it or waited on it), and kept here so that it is not lost either.
    [[maybe_unused]] Gate* const retired;
    std::mutex mutex;
    std::condition_variable freed;
    bool busy;
    Clock::time_point since;  // when the holder took it
};

// Where entries go: at most one of a stream, syslog and a sink.
struct Destination {
    LogStream stream;  // standard error or a file
    std::optional<SyslogSocket> syslog;
    LoggerMgr::Sink sink;
    // The last entry did not go out whole: the next ones do not wait for room.
    bool stalled = false;
};

// Never destroyed, like the logger itself.
struct Shared {
    // Replaced in a child made by fork(), which has none of the threads that may hold
    // or wait for the parent's.
    std::atomic<Gate*> gate{new Gate};
    Destination to;  // guarded by the gate
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> unreported{0};  // dropped since the last summary went out

    void Drop() noexcept {
        dropped.fetch_add(1, std::memory_order_relaxed);
        unreported.fetch_add(1, std::memory_order_relaxed);
    }
};

Shared& State() {
    static auto* const shared = new Shared;
    return *shared;
}

// Set while this thread holds the gate: an entry it logs meanwhile (from the sink, or
// from a signal handler) is dropped, since the gate it would need is its own.
thread_local bool holding = false;
// Whether this thread's fork handler took the gate for the fork.
thread_local bool tookForFork = false;

// Holds the gate from its construction, once taken, to its end.
class Held {
  public:
    Held() noexcept { holding = true; }
    // The gate of the moment: in a child forked from the sink, a new one.
    ~Held() {
        holding = false;
        State().gate.load()->Give();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// Replaces the destination: under the gate, moves the current one out, lets `choose`
// set up the next one and publishes `maxLevel`, or 0 when `choose` returns false. The
// old destination is closed after the gate is released, so a sink's destructor may log.
template <class Choose>
void Switch(std::atomic<std::uint32_t>& activeLevel, unsigned maxLevel, Choose choose) {
    if (holding) {
        throw Exception("LoggerMgr: the destination cannot be changed from inside the sink");
    }
    Shared& shared = State();
    Destination old;
    shared.gate.load()->Take();
    const Held held;
    old = std::move(shared.to);
    shared.to = Destination{};
    activeLevel.store(choose(shared.to) ? maxLevel : 0, std::memory_order_relaxed);
}

void BeforeFork() {
    tookForFork = !holding && State().gate.load()->TryTake();
}

void AfterForkInParent() {
    if (tookForFork) {
        State().gate.load()->Give();
    }
}

// The child's logger starts afresh: a gate that only this thread (the only one left)
// may hold, held when it forked from inside the sink; no drops of the parent's; no
// rest of an entry that the parent is writing.
void AfterForkInChild() {
    Shared& shared = State();
    if (Gate* const fresh = new (std::nothrow) Gate(holding, shared.gate.load())) {
        shared.gate.store(fresh);
    } else if (tookForFork) {
        shared.gate.load()->Give();
    }
    shared.dropped.store(0, std::memory_order_relaxed);
    shared.unreported.store(0, std::memory_order_relaxed);
    shared.to.stalled = false;
    shared.to.stream.ForgetRest();
}

}  // namespace

template <>
LoggerMgr& Singleton<LoggerMgr>::Instance() {
    // Never destroyed: a job that is still running while the process exits may log
    // after every static destructor has run. A child made by fork() gets the logger
    // with its lock free, whatever the parent's other threads were doing.
    static LoggerMgr* const instance = [] {
        auto* logger = new LoggerMgr;
        State();
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return logger;
    }();
    return *instance;
}

void LoggerMgr::OpenStderr(unsigned maxLevel) {
    LogStream stream = LogStream::Stderr();
    Switch(activeLevel, maxLevel, [&stream](Destination& to) {
        to.stream = std::move(stream);
        return true;
    });
}

void LoggerMgr::Open(const std::string& path, unsigned maxLevel) {
    LogStream stream = LogStream::File(path);
    Switch(activeLevel, maxLevel, [&stream](Destination& to) {
        to.stream = std::move(stream);
        return true;
    });
}

void LoggerMgr::OpenSyslog(const std::string& ident, unsigned maxLevel) {
    std::string copy = ident;
    Switch(activeLevel, maxLevel, [&copy](Destination& to) {
        to.syslog.emplace(std::move(copy));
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

std::uint64_t LoggerMgr::GetDroppedCount() const noexcept {
    return State().dropped.load(std::memory_order_relaxed);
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

// Sends one entry to the destination: false when it did not go out.
bool Emit(Destination& to, unsigned level, const char* file, unsigned line,
          std::string_view message, Clock::time_point deadline) {
    if (to.sink) {
        try {
            to.sink(level, file, line, message);
            return true;
        } catch (...) {
            return false;
        }
    }
    bool sent = false;
    if (to.syslog) {
        std::string text = file;
        text += ':';
        text += std::to_string(line);
        text += ' ';
        text += message;
        sent = to.syslog->Send(FormOf(level).priority, text, deadline);
    } else {
        sent = to.stream.Put(FileLine(level, file, line, message), deadline);
    }
    to.stalled = !sent || to.stream.HasRest();
    return sent;
}

// The entry, preceded by the count of those dropped since the last count went out. One
// deadline for both: while the destination is stalled, it is now.
bool Deliver(Shared& shared, unsigned level, const char* file, unsigned line,
             std::string_view message) {
    Destination& to = shared.to;
    const Clock::time_point deadline = to.stalled ? Clock::now() : DeadlineAfter(kWriteWait);
    const std::uint64_t lost = shared.unreported.load(std::memory_order_relaxed);
    if (lost > 0) {
        const std::string summary = "LoggerMgr: " + std::to_string(lost) +
                                    (lost == 1 ? " entry" : " entries") +
                                    " dropped before this one (the log stalled or failed)";
        if (!Emit(to, LoggerMgr::kError, __FILE__, __LINE__, summary, deadline)) {
            return false;
        }
        shared.unreported.fetch_sub(lost, std::memory_order_relaxed);
    }
    return Emit(to, level, file, line, message, deadline);
}

}  // namespace

void LoggerMgr::Log(unsigned level, const char* file, unsigned line, const char* format,
                    ...) noexcept {
    if (!IsActive(level) || holding) {
        return;
    }
    Shared& shared = State();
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
        if (!shared.gate.load()->TryTake()) {
            shared.Drop();
            return;
        }
        const Held held;
        if (IsActive(level) &&  // not closed, or lowered, meanwhile
            !Deliver(shared, level, file != nullptr ? file : "?", line, message)) {
            shared.Drop();
        }
    } catch (...) {
        // Out of memory or a bad format: the entry is lost, the caller goes on.
        shared.Drop();
    }
}

}  // namespace zarl::util
