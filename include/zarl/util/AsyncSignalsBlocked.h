#pragma once

#include <pthread.h>

#include <csignal>
#include <initializer_list>

namespace zarl::util {

// Blocks every asynchronous signal on the calling thread while it lives, so that the
// threads started meanwhile inherit that mask: a signal sent to the process is then
// taken by one of the program's own threads, never by a thread of the libraries that
// the program does not know of. The signals that report a fault of the thread itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) stay open. The libraries start
// every thread of theirs under one.
class AsyncSignalsBlocked {
  public:
    AsyncSignalsBlocked() noexcept {
        sigset_t blocked;
        sigfillset(&blocked);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
            sigdelset(&blocked, fault);
        }
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    }
    // Gives the calling thread its mask back.
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

  private:
    sigset_t previous{};
};

}  // namespace zarl::util
