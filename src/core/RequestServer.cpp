/*
 * Puts a lifecycle around a transport and a request dispatch: the server starts idle, becomes
 * running on Start, stopping on the first stop, and stopped once Finish has run, and it never goes
 * back. Handlers may be added only while idle; Start builds a ServerTransport from options that
 * were validated at construction, together with an admission predicate, and the dispatch acts as
 * its text sink. Stopping has two steps. BeginStop cancels through the transport and makes an
 * eventfd readable, which wakes Run or RunUntilSignal. Finish waits out the grace periods and
 * fails what is still in flight. stateMutex guards the state and the transport pointer, and
 * finishMutex lets only one thread finish at a time.
 */
#include <zarl/core/RequestServer.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <zarl/util/Exception.h>
#include <zarl/util/LoggerMgr.h>

#include "Dispatch.h"
#include "ForkGeneration.h"
#include "ServerTransport.h"

namespace zarl::core {

namespace {

using Clock = std::chrono::steady_clock;

// Throws a message that names the option, its floor and its value: workers 0 gives
// "ServerOptions::workers must be at least 1, not 0". Both arguments share one type, so the
// callers spell the floor as std::size_t{1} or as milliseconds::rep.
template <class Value>
void RequireAtLeast(const char* option, Value value, Value least) {
    if (value < least) {
        throw util::Exception("RequestServer: ServerOptions::" + std::string(option) +
                              " must be at least " + std::to_string(least) + ", not " +
                              std::to_string(value));
    }
}

// Every count and time limit must be positive, except gracePeriod, which may be 0 so that a stop
// does not wait. Durations are compared by their millisecond counts.
void Validate(const ServerOptions& o) {
    RequireAtLeast("workers", o.workers, 1);
    RequireAtLeast("maxRequestSize", o.maxRequestSize, std::size_t{1});
    RequireAtLeast("maxConnections", o.maxConnections, std::size_t{1});
    RequireAtLeast("maxRequestsInFlight", o.maxRequestsInFlight, std::size_t{1});
    RequireAtLeast("maxUnsentBytes", o.maxUnsentBytes, std::size_t{1});
    RequireAtLeast("idleLimit (ms)", o.idleLimit.count(), std::chrono::milliseconds::rep{1});
    RequireAtLeast("trickleLimit (ms)", o.trickleLimit.count(), std::chrono::milliseconds::rep{1});
    RequireAtLeast("gracePeriod (ms)", o.gracePeriod.count(), std::chrono::milliseconds::rep{0});
    // Only permission bits may be set: mode 01777 is printed back as "01777" and refused, while
    // 0660 passes.
    if (o.mode > 0777) {
        char octal[16];
        (void)std::snprintf(octal, sizeof octal, "0%o", o.mode);
        throw util::Exception("RequestServer: ServerOptions::mode " + std::string(octal) +
                              " has bits beyond 0777");
    }
}

// Admission as ServerOptions describes it.
std::function<bool(const util::PeerCredentials&)> Admission(const ServerOptions& o) {
    // With no lists and no predicate, an empty function is returned, so no per-connection check is
    // built.
    if (o.allowedUids.empty() && o.allowedGids.empty() && !o.admit) {
        return nullptr;
    }
    // The lists and the predicate are captured by copy, so the check does not depend on the
    // options object. A peer passes if its uid or gid is listed, or if both lists are empty, and
    // the custom predicate must also agree. Example: uids {1000}, gids empty, peer uid 1001 gid
    // 1000 is refused.
    return [uids = o.allowedUids, gids = o.allowedGids,
            admit = o.admit](const util::PeerCredentials& peer) {
        const bool listed = std::find(uids.begin(), uids.end(), peer.uid) != uids.end() ||
                            std::find(gids.begin(), gids.end(), peer.gid) != gids.end();
        return (listed || (uids.empty() && gids.empty())) && (!admit || admit(peer));
    };
}

}  // namespace

// Internal, so kept out of the exported symbols.
struct __attribute__((visibility("hidden"))) RequestServer::Impl {
    // States only move forward (idle, running, stopping, stopped), so a stopped server cannot be
    // started again.
    enum class State { kIdle, kRunning, kStopping, kStopped };

    // The dispatch is made before any transport and shared with it. The eventfd counts stop
    // requests and is never read, so once it has been written it stays readable.
    Impl(std::string where, ServerOptions settings)
        : path(std::move(where)),
          options(std::move(settings)),
          dispatch(std::make_shared<detail::Dispatch>(path, options.maxRequestSize)),
          stopRequested(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (stopRequested == -1) {
            throw util::Exception(util::ErrnoMessage("RequestServer " + path + ": eventfd", errno));
        }
    }

    ~Impl() { ::close(stopRequested); }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void RequireOwnProcess(const char* operation) const {
        owner.Require("RequestServer::" + std::string(operation) + " on " + path, "server");
    }

    // Throws from running onward, stopped included, so handlers cannot change under a started
    // transport.
    void RequireIdle(const char* operation) {
        if (state != State::kIdle) {
            throw util::Exception("RequestServer::" + std::string(operation) + " on " + path +
                                  ": the server has been started");
        }
    }

    void Start() {
        const std::lock_guard<std::mutex> lock(stateMutex);
        RequireIdle("Start");
        StartLocked();
    }

    // Lets Run and RunUntilSignal follow an explicit Start. Once stopped it starts nothing, and
    // the later Wait returns at once because stopRequested stays readable.
    void StartUnlessStarted() {
        const std::lock_guard<std::mutex> lock(stateMutex);
        if (state == State::kIdle) {
            StartLocked();
        }
    }

    // Under stateMutex.
    void StartLocked() {
        // The transport is stored and the state changed only after it started, so if construction
        // or Start throws, the server stays idle and may be started again.
        auto started = std::make_unique<detail::ServerTransport>(
            path,
            detail::TransportOptions{options.mode, options.workers, options.maxRequestSize,
                                     options.maxConnections, options.maxRequestsInFlight,
                                     options.maxUnsentBytes, options.idleLimit,
                                     options.trickleLimit, options.gracePeriod, Admission(options)},
            dispatch);
        started->Start();
        transport = std::move(started);
        state = State::kRunning;
    }

    // Acts only when running: a stop on a never-started or already stopping server does nothing
    // here.
    void BeginStop() {
        {
            const std::lock_guard<std::mutex> lock(stateMutex);
            if (state != State::kRunning) {
                return;
            }
            state = State::kStopping;
        }
        // Without the lock: cancelling answers requests, and the accepting thread may be
        // in an admission predicate, which may ask for the counters.
        transport->BeginStop();
        // Adds 1 to the eventfd counter and wakes any Wait; the result is ignored because
        // readability is all that matters.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopRequested, &one, sizeof one);
    }

    // Finish may be reached from Run, Stop and the destructor together; finishMutex makes later
    // callers block until the first is done, and they then see kStopped and return.
    void Finish() {
        const std::lock_guard<std::mutex> finishing(finishMutex);
        {
            const std::lock_guard<std::mutex> lock(stateMutex);
            if (state != State::kStopping) {
                return;
            }
        }
        transport->BeginStop();  // done already, unless BeginStop() is still at it
        // Both deadlines count from one start. With gracePeriod 500 ms, handlers and in-flight
        // requests get until 500 ms, then the remaining requests are failed, then unsent answers
        // get until 1000 ms. With 0, nothing is waited for.
        const Clock::time_point start = Clock::now();
        transport->AwaitQuiet(start + options.gracePeriod);
        dispatch->FailInFlight();
        transport->Finish(start + 2 * options.gracePeriod);
        const std::lock_guard<std::mutex> lock(stateMutex);
        state = State::kStopped;
    }

    // True only on one of this transport's pool threads; Stop skips Finish there because Finish
    // waits for handlers and joins the pool's threads.
    bool OnPoolThread() {
        const std::lock_guard<std::mutex> lock(stateMutex);
        return transport && transport->OnPoolThread();
    }

    // Waits until Stop() is asked for, or a signal of `signals` comes through the
    // signalfd `signalDescriptor` (-1: none); the signal's number, or 0.
    int Wait(int signalDescriptor) const {
        // Stop is checked before the signal, so when both are ready, 0 is returned.
        pollfd entries[2] = {{stopRequested, POLLIN, 0}, {signalDescriptor, POLLIN, 0}};
        for (;;) {
            if (::poll(entries, signalDescriptor == -1 ? 1 : 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw util::Exception(
                    util::ErrnoMessage("RequestServer " + path + ": poll", errno));
            }
            if ((entries[0].revents & POLLIN) != 0) {
                return 0;
            }
            if ((entries[1].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                // The descriptor does not block: a failed or short read goes back to poll.
                if (::read(signalDescriptor, &info, sizeof info) == sizeof info) {
                    return static_cast<int>(info.ssi_signo);
                }
            }
        }
    }

    const std::string path;
    const ServerOptions options;
    const detail::Owner owner;
    const std::shared_ptr<detail::Dispatch> dispatch;
    const int stopRequested;  // readable once Stop() was asked for

    std::mutex stateMutex;
    State state = State::kIdle;
    std::unique_ptr<detail::ServerTransport> transport;
    std::mutex finishMutex;  // one thread at a time finishes a stop
};

// Options are checked before Impl exists, so bad options throw before any descriptor is opened.
RequestServer::RequestServer(std::string path, ServerOptions options) {
    Validate(options);
    impl = std::make_unique<Impl>(std::move(path), std::move(options));
}

RequestServer::~RequestServer() {
    // The owner check comes first, because a forked child must not call Stop.
    if (!impl->owner.IsHere()) {
        // A child made by fork(): the parent's threads do not exist here and its locks
        // may be held for good; its server is left as it is, its endpoint untouched.
        (void)impl.release();
        return;
    }
    // A full stop. From a pool thread only the first step runs, as in Stop.
    try {
        Stop();
    } catch (const std::exception& e) {
        // Nowhere to report it: Stop throws only when memory runs out.
        ZARL_LOG(util::LoggerMgr::kError, "RequestServer %s: stopping failed: %s",
                 impl->path.c_str(), e.what());
    }
}

// Held under stateMutex so that a registration cannot race a concurrent Start.
void RequestServer::Handle(const std::string& subsystem, const std::string& requestName,
                           Handler handler) {
    impl->RequireOwnProcess("Handle");
    const std::lock_guard<std::mutex> lock(impl->stateMutex);
    impl->RequireIdle("Handle");
    impl->dispatch->Add(subsystem, requestName, std::move(handler));
}

void RequestServer::HandleOthers(Handler handler) {
    impl->RequireOwnProcess("HandleOthers");
    const std::lock_guard<std::mutex> lock(impl->stateMutex);
    impl->RequireIdle("HandleOthers");
    impl->dispatch->AddOthers(std::move(handler));
}

void RequestServer::Start() {
    impl->RequireOwnProcess("Start");
    impl->Start();
}

// On a pool thread (a handler calling Stop), only BeginStop runs; the wakeup it writes lets Run,
// or a later Stop or the destructor on another thread, call Finish.
void RequestServer::Stop() {
    impl->RequireOwnProcess("Stop");
    impl->BeginStop();
    if (!impl->OnPoolThread()) {
        impl->Finish();
    }
}

// Blocks until a stop is asked for, then finishes it on this thread.
void RequestServer::Run() {
    impl->RequireOwnProcess("Run");
    impl->StartUnlessStarted();
    impl->Wait(-1);
    impl->Finish();
}

// Returns SIGINT's or SIGTERM's number, or 0 when Stop ended the wait. The signals are blocked
// only in the calling thread, through pthread_sigmask.
int RequestServer::RunUntilSignal() {
    impl->RequireOwnProcess("RunUntilSignal");
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The signals blocked and taken through a descriptor until this returns, however
    // it returns.
    struct Taken {
        sigset_t previous{};
        int descriptor = -1;
        Taken(const Taken&) = delete;
        Taken& operator=(const Taken&) = delete;
        explicit Taken(const sigset_t& signals) {
            // The previous mask is saved so the destructor can restore exactly what the caller
            // had.
            pthread_sigmask(SIG_BLOCK, &signals, &previous);
            descriptor = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        }
        ~Taken() {
            if (descriptor != -1) {
                ::close(descriptor);
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
    } taken(signals);
    // Throwing here still runs Taken's destructor, which restores the mask.
    if (taken.descriptor == -1) {
        throw util::Exception(
            util::ErrnoMessage("RequestServer " + impl->path + ": signalfd", errno));
    }
    // The signals are blocked before the start, so one that arrives during the start stays pending
    // and is then read from the descriptor.
    impl->StartUnlessStarted();
    const int received = impl->Wait(taken.descriptor);
    // After a signal the server is still running and must begin its stop here; after Stop this
    // returns at once.
    impl->BeginStop();
    impl->Finish();
    return received;
}

// The dispatch counters are read without the lock. Transport counters appear only once a transport
// exists, which is never reset, so stats remain readable after a stop. Dropped answers are the sum
// of the dispatch's and the transport's.
ServerStats RequestServer::GetStats() const {
    ServerStats stats;
    const detail::Dispatch::Counters& d = impl->dispatch->counters;
    stats.requests = d.requests;
    stats.malformed = d.malformed;
    stats.unknownRequests = d.unknown;
    stats.handlerFailures = d.handlerFailures;
    stats.unanswered = d.unanswered;
    stats.failedAtStop = d.failedAtStop;
    stats.answersDropped = d.dropped;
    // The lock keeps the transport pointer stable against a concurrent StartLocked.
    const std::lock_guard<std::mutex> lock(impl->stateMutex);
    if (impl->transport) {
        const detail::TransportCounters& t = impl->transport->GetCounters();
        stats.connectionsAccepted = t.accepted;
        stats.connectionsRefused = t.refused;
        stats.connectionsEvicted = t.evicted;
        stats.connectionsNoRoom = t.noRoom;
        stats.connectionsIdle = t.idleClosed;
        stats.connectionsTrickling = t.trickleClosed;
        stats.connectionsCutOff = t.cutOff;
        stats.acceptFailures = t.acceptFailures;
        stats.oversized = t.oversized;
        stats.answersSent = t.answersSent;
        stats.answersDropped += t.answersDropped;
        stats.handlersLeftRunning = t.handlersLeftRunning;
    }
    return stats;
}

const std::string& RequestServer::GetPath() const noexcept {
    return impl->path;
}

}  // namespace zarl::core
