#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <zarl/core/Export.h>

namespace zarl::core {

// Announces an event to the listeners of the local host, fire and forget.
//
// Copies the five strings (the mount point and path without one trailing '/') into a
// job on the process-wide notification queue and returns at once; a background thread
// sends the notification as one UDP datagram to 127.0.0.1:ZARL_NOTIFICATION_PORT.
// Notifications of one process leave in the order they were submitted. Failures of
// the delivery never reach the caller: they are logged when the logger is active.
// Delivery is best effort, as UDP is: a listener whose receive buffer is full loses
// datagrams without the sender knowing.
//
// The notifications waiting to be sent are bounded (see SetNotificationQueueLimit):
// one that does not fit is not queued and is counted as overflowed; Notify neither
// blocks nor throws because the queue is full.
//
// Safe from any thread, also while the process exits: a call that arrives after the
// queue has begun to shut down delivers synchronously on the calling thread.
// A child made by fork() has notifications of its own: its first Notify starts its own
// queue and worker, whatever the parent's threads were doing at the fork; what waited
// in the parent's queue is sent by the parent only. Unloading the library (dlclose)
// leaves it loaded, so the worker never runs in unmapped code; the waiting
// notifications are sent at process exit.
//
// Throws zarl::util::Exception, queueing nothing and leaving the caller's strings as
// they were, for a notification that could never be sent: a value holding a byte XML
// cannot carry, content holding a NUL byte, or a text (values encoded) larger than one
// datagram, 65,507 bytes; also when the random source or a worker thread cannot be
// had, and std::bad_alloc.
ZARL_CORE_API void Notify(const std::string& subsystem, const std::string& name,
                          const std::string& mountPoint, const std::string& path,
                          const std::string& content);

// Waits until every notification submitted before the call has been handed to its
// socket (sent or failed and logged). Returns false at the timeout (any duration up to
// milliseconds::max() is honoured). A program that ends with _exit(), or wants to know
// its notifications left, calls it; returning from main() or exit() delivers the
// waiting ones by itself (for up to 2 seconds). Must not be called from code that runs
// on the notification thread.
ZARL_CORE_API bool FlushNotifications(std::chrono::milliseconds timeout);

// Sets how much memory the notifications waiting to be sent may hold together: each
// counts as the bytes of its five values (the mount point and path trimmed, before
// encoding) plus 160 bytes for its record. The default is 8 MiB (8,388,608 bytes).
// A notification that does not fit while others wait is not queued and never sent:
// Notify returns as usual and counts it in NotificationStats::overflowed. Overflows
// come in episodes: one begins with the first notification that does not fit, and
// ends once the waiting notifications are down to half the limit (a burst that keeps
// the queue full is one episode, however long). One log entry reports each episode
// when it ends (or at exit), with how long it lasted and how many overflowed. Once a
// burst that held half the limit or more has drained, the heap's free pages go back to
// the system (malloc_trim(0), on the notification thread).
// Applies to the notifications submitted after the call; those waiting stay queued.
// Throws zarl::util::Exception for a limit below 131,072 bytes, so that the largest
// notification (about 64 KiB) always fits an empty queue. Safe from any thread.
ZARL_CORE_API void SetNotificationQueueLimit(std::size_t bytes);

// What became of the notifications of this process (of a child made by fork(), since
// the fork).
struct NotificationStats {
    std::uint64_t submitted = 0;   // accepted by Notify, to be sent
    std::uint64_t sent = 0;        // handed to the socket as one datagram
    std::uint64_t failed = 0;      // could not be sent; logged when the logger is active
    std::uint64_t dropped = 0;     // still waiting when the queue stopped at exit
    std::uint64_t overflowed = 0;  // not queued: the waiting ones held the limit
};

// The counters as they stand. Cheap (five relaxed atomic reads, no lock) and safe from
// any thread; read one by one, so notifications under way may show in one and not yet
// in the next.
ZARL_CORE_API NotificationStats GetNotificationStats() noexcept;

}  // namespace zarl::core
