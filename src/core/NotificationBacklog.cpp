/*
 * Counts the bytes of notifications waiting to be sent against an adjustable limit, shared by
 * several threads through atomics. Reserve takes room before a notification is queued and Release
 * gives it back once it leaves, so each successful Reserve must be matched by one Release of the
 * same size. Refusals are grouped into one overflow episode, logged once when the backlog falls to
 * half the limit. Fully drained large bursts trim the heap.
 */
#include "NotificationBacklog.h"

#include <malloc.h>

#include <algorithm>
#include <string>

#include <zarl/util/Exception.h>
#include <zarl/util/LoggerMgr.h>

namespace zarl::core::detail {

void NotificationBacklog::SetLimit(std::size_t bytes) {
    if (bytes < kSmallestLimit) {
        throw util::Exception("SetNotificationQueueLimit: " + std::to_string(bytes) +
                              " bytes is below the smallest limit, " +
                              std::to_string(kSmallestLimit) +
                              " bytes (the largest notification must fit an empty queue)");
    }
    limit.store(bytes, std::memory_order_relaxed);
}

// Compares `current` against `most - bytes` rather than summing, so the check cannot wrap; with
// limit 1000, 900 waiting and 200 asked, 900 > 800 refuses. A failed compare_exchange_weak reloads
// `current` and the loop retries.
bool NotificationBacklog::TryTake(std::size_t bytes) noexcept {
    std::size_t current = waiting.load();
    for (;;) {
        const std::size_t most = limit.load(std::memory_order_relaxed);
        if (bytes > most || current > most - bytes) {
            return false;
        }
        if (waiting.compare_exchange_weak(current, current + bytes)) {
            return true;
        }
    }
}

bool NotificationBacklog::Reserve(std::size_t bytes) noexcept {
    if (TryTake(bytes)) {
        return true;
    }
    // Only the refusal path locks, so uncontended reservations stay lock-free; a refusal starts
    // the episode's clock if it is the first.
    const std::lock_guard<std::mutex> lock(episodeMutex);
    // Announced before the second look: see `overflowing`.
    overflowing.store(true);
    if (TryTake(bytes)) {
        return true;
    }
    overflowed.fetch_add(1, std::memory_order_relaxed);
    if (episodeCount++ == 0) {
        episodeStart = Clock::now().time_since_epoch();
    }
    return false;
}

void NotificationBacklog::Release(std::size_t bytes) noexcept {
    const std::size_t before = waiting.fetch_sub(bytes);
    const std::size_t after = before - bytes;
    const std::size_t half = limit.load(std::memory_order_relaxed) / 2;
    const std::size_t peak = std::max(before, burstPeak.load(std::memory_order_relaxed));
    // The peak spans one burst, from the last empty queue to the next, and resets to 0 when the
    // queue empties.
    burstPeak.store(after == 0 ? 0 : peak, std::memory_order_relaxed);
    // An episode ends only once half the limit is free, so a queue hovering at the limit does not
    // log each refusal separately.
    if (overflowing.load() && after <= half) {
        EndEpisode();
    }
    // Drained. A burst that held less than half the limit leaves what it freed for the
    // next one, which reuses it without page faults; a trim also locks each arena of
    // the process in turn.
    if (after == 0 && peak >= half) {
        ::malloc_trim(0);
    }
}

void NotificationBacklog::EndEpisode() noexcept {
    std::uint64_t count = 0;
    Clock::duration start{};
    {
        const std::lock_guard<std::mutex> lock(episodeMutex);
        overflowing.store(false);
        count = episodeCount;
        start = episodeStart;
        episodeCount = 0;
    }
    // A release can end an episode in which nothing was refused, since `overflowing` is set before
    // the second try succeeds; nothing is logged then.
    if (count == 0) {
        return;
    }
    const double seconds =
        std::chrono::duration<double>(Clock::now().time_since_epoch() - start).count();
    try {
        ZARL_LOG(util::LoggerMgr::kError,
                 "Notify: the notification queue was full (%zu bytes) for %.3f s; %llu "
                 "notification(s) meanwhile were not queued and will not be sent",
                 limit.load(std::memory_order_relaxed), seconds,
                 static_cast<unsigned long long>(count));
    } catch (...) {
        // The logger could not be had; the count stays in GetNotificationStats().
    }
}

// Clears all counts so the child starts with an empty backlog and no episode.
void NotificationBacklog::AfterForkInChild() noexcept {
    episodeMutex.unlock();
    waiting.store(0);
    overflowed.store(0);
    burstPeak.store(0);
    overflowing.store(false);
    episodeCount = 0;
}

}  // namespace zarl::core::detail
