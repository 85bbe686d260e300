#include "StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <zarl/util/Exception.h>

#include "Commands.h"

namespace zarl::tool {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// What the handler reaches: async-signal-safe by being plain values.
volatile std::sig_atomic_t caught = 0;
int pipeEnds[2] = {-1, -1};
struct sigaction previous[2];

void OnSignal(int /*signal*/) {
    const int savedErrno = errno;
    caught = 1;
    // The pipe does not block; when it is full, a byte already waits to wake a poll().
    const ssize_t written = ::write(pipeEnds[1], "", 1);
    (void)written;
    errno = savedErrno;
}

}  // namespace

StopSignals::StopSignals() {
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        throw Failure(util::ErrnoMessage("cannot make a pipe for SIGINT and SIGTERM", error));
    }
    caught = 0;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // A second signal of the same kind ends the process; writes carry on after the first.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    for (int i = 0; i < 2; ++i) {
        // Cannot fail for these signals and a valid action.
        (void)::sigaction(kSignals[i], &action, &previous[i]);
        // A signal ignored from the start stays ignored: a shell starts a background
        // command with SIGINT ignored, so that ^C at the terminal leaves it running.
        if (previous[i].sa_handler == SIG_IGN) {
            (void)::sigaction(kSignals[i], &previous[i], nullptr);
        }
    }
}

StopSignals::~StopSignals() {
    for (int i = 0; i < 2; ++i) {
        (void)::sigaction(kSignals[i], &previous[i], nullptr);
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

bool StopSignals::Caught() const noexcept {
    return caught != 0;
}

int StopSignals::GetDescriptor() const noexcept {
    return pipeEnds[0];
}

}  // namespace zarl::tool
