#pragma once

// SIGINT and SIGTERM as a request to stop, for a command that ends cleanly on them.

namespace zarl::tool {

// While an instance lives, the first SIGINT or SIGTERM does not end the process: it
// makes Caught() true and GetDescriptor() readable, for a poll() that waits on other
// descriptors too. A second signal of the same kind ends the process as before, so one
// stuck writing to a pipe that nobody reads can still be stopped. Writes interrupted by
// the signal are restarted. A signal that was ignored when the instance was made stays
// ignored.
//
// One instance at a time (the state a signal handler reaches is process-wide); the
// destructor puts the previous handlers back. Not for use across fork().
class StopSignals {
  public:
    // Throws Failure when the handlers or the descriptor cannot be set up.
    StopSignals();
    ~StopSignals();

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool Caught() const noexcept;

    // Readable once a signal was caught; never read from.
    int GetDescriptor() const noexcept;
};

}  // namespace zarl::tool
