#pragma once

#include <chrono>

namespace zarl::util {

// The waits of the libraries go through these two, so that a timeout means "wait at
// most this long" for every representable duration, also on a 32-bit time_t.

// The steady-clock time `timeout` from now: now for a zero or negative timeout,
// time_point::max() when the sum would not fit.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (timeout <= timeout.zero()) {
        return now;
    }
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return timeout >= room ? Clock::time_point::max() : now + timeout;
}

// How long to block now on the way to `deadline`: what is left, rounded up to whole
// milliseconds, but at most a day, so that the timespec or int of the system call
// underneath cannot overflow. Zero once the deadline has passed.
inline std::chrono::milliseconds WaitSlice(std::chrono::steady_clock::time_point deadline) {
    using std::chrono::milliseconds;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) {
        return milliseconds::zero();
    }
    const milliseconds day = std::chrono::hours(24);
    return left >= day ? day : std::chrono::ceil<milliseconds>(left);
}

}  // namespace zarl::util
