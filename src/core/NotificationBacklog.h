#pragma once

// The bound on the notifications waiting to be sent. Internal to libzarlcore.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zarl::core::detail {

// The bytes that waiting notifications hold, against a limit. A notification that
// fits takes its bytes with one atomic operation and gives them back when it is gone;
// one that does not fit is counted as overflowed and opens an overflow episode if none
// is open. An episode ends, with its one log entry, once the waiting bytes are down to
// half the limit: a burst that keeps the queue full is one episode, however long.
//
// Constant-initialised and trivially destructible, so it outlives every static
// destructor that may still notify. Safe from any thread.
class NotificationBacklog {
  public:
    static constexpr std::size_t kDefaultLimit = std::size_t{8} << 20;
    // The largest notification (about 64 KiB) always fits an empty queue.
    static constexpr std::size_t kSmallestLimit = std::size_t{128} << 10;

    // Throws util::Exception, naming the value, for a limit below kSmallestLimit.
    void SetLimit(std::size_t bytes);

    // Takes `bytes`, or returns false when they do not fit under the limit, counting
    // the notification as overflowed. Never blocks on anything but a short lock that
    // only the refused take, and never throws.
    bool Reserve(std::size_t bytes) noexcept;

    // Gives back the `bytes` of a notification that is gone (sent, failed or dropped).
    // Ends an open episode once the waiting bytes are down to half the limit, and hands
    // the heap's free pages back to the system (malloc_trim) once a burst that held half
    // the limit or more has drained: a burst is allocated piece by piece among other
    // allocations, and what it freed stays in the process unless trimmed.
    void Release(std::size_t bytes) noexcept;

    // Logs the episode still open, if any (at exit, after the queue is gone).
    void EndEpisode() noexcept;

    std::uint64_t Overflowed() const noexcept { return overflowed.load(std::memory_order_relaxed); }

    // pthread_atfork handlers: a child starts with nothing waiting and nothing counted,
    // and keeps the limit.
    void BeforeFork() noexcept { episodeMutex.lock(); }
    void AfterForkInParent() noexcept { episodeMutex.unlock(); }
    void AfterForkInChild() noexcept;

  private:
    using Clock = std::chrono::steady_clock;

    // Takes `bytes` if they fit under the limit.
    bool TryTake(std::size_t bytes) noexcept;

    std::atomic<std::size_t> limit{kDefaultLimit};
    std::atomic<std::size_t> waiting{0};
    std::atomic<std::uint64_t> overflowed{0};
    // The most bytes seen waiting since the queue was last empty.
    std::atomic<std::size_t> burstPeak{0};
    // Set by a refusal, under `episodeMutex`, before its second look at `waiting`; read
    // by Release() after it has lowered `waiting` (all sequentially consistent). So a
    // refusal either sees the bytes just given back, and takes them, or is counted
    // while others still wait, and a later Release() sees the flag and ends the episode.
    std::atomic<bool> overflowing{false};

    // Guards the open episode. Held for a few instructions, never while logging; taken
    // only by refusals and at the end of an episode.
    std::mutex episodeMutex;
    std::uint64_t episodeCount = 0;
    Clock::duration episodeStart{};
};

}  // namespace zarl::core::detail
