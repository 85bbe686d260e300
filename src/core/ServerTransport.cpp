/*
 * Serves a Unix stream endpoint with a pool of workers + 1 threads, each running an epoll loop
 * that shares one listener, a stop eventfd, a work eventfd, a sweep timer and every connection. A
 * thread woken for a connection reads it, splits complete texts and passes each to the sink. Any
 * Work the sink returns is run on that thread when the handler budget allows, and otherwise queued
 * for another thread woken through the work eventfd. Answers go through Connection::Send, straight
 * to the socket or into a buffer that EPOLLOUT events flush. Per-connection limits pause reading,
 * cut off slow readers and close idle or trickling peers. TransportShared is held by
 * ServerTransport, by every pool thread and by every Connection, so its descriptors outlive any of
 * them still running.
 */
#include "ServerTransport.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include <zarl/core/Protocol.h>
#include <zarl/util/AsyncSignalsBlocked.h>
#include <zarl/util/Exception.h>
#include <zarl/util/LoggerMgr.h>
#include <zarl/util/StreamListener.h>

#include "ForkGeneration.h"

namespace zarl::core::detail {

namespace {

using Clock = std::chrono::steady_clock;
using util::LoggerMgr;

// epoll tags: what is not a connection. Connections are numbered from kFirstConnection.
constexpr std::uint64_t kStopTag = 0;
constexpr std::uint64_t kListenerTag = 1;
constexpr std::uint64_t kTimerTag = 2;
constexpr std::uint64_t kWorkTag = 3;
// Connection ids start above every fixed tag, so one switch on data.u64 separates them. nextId
// only grows, so ids are not reused.
constexpr std::uint64_t kFirstConnection = 16;

// Read, peer closed, errors; edge-triggered, so that the kernel hands each new event to
// one waiting thread and no two threads are woken for one text.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// Steady-clock nanoseconds, compared against limits converted by Nanoseconds.
std::int64_t Now() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Example: 30000 ms becomes 30,000,000,000 ns.
std::int64_t Nanoseconds(std::chrono::milliseconds limit) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
}

// Example: pid 42 uid 1000 gives "the connection of pid 42 (uid 1000)".
std::string Describe(const util::PeerCredentials& peer) {
    return "the connection of pid " + std::to_string(peer.pid) + " (uid " +
           std::to_string(peer.uid) + ")";
}

// The transport whose pool the calling thread belongs to, if any.
thread_local const void* poolOfThisThread = nullptr;

// Adds 1 to an eventfd counter; the result is ignored because the descriptor only has to become
// readable.
void Signal(int eventDescriptor) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(eventDescriptor, &one, sizeof one);
}

}  // namespace

// Every piece of state shared by the pool threads and the connections; its destructor closes only
// the descriptors that Open managed to create.
struct TransportShared : std::enable_shared_from_this<TransportShared> {
    TransportShared(std::string path, TransportOptions options, std::shared_ptr<TextSink> sink)
        : path(std::move(path)), options(std::move(options)), sink(std::move(sink)) {}

    ~TransportShared() {
        for (const int fd : {epoll, stopEvent, workEvent, timer, spare}) {
            if (fd != -1) {
                ::close(fd);
            }
        }
    }

    TransportShared(const TransportShared&) = delete;
    TransportShared& operator=(const TransportShared&) = delete;

    void Open();
    void Loop(std::size_t index);
    void AcceptAll();
    void Admit(util::StreamSocket socket);
    // Reads what waits on the connection; `toTheEnd`: also past a short read, since the
    // peer has closed and no further event will come.
    void Read(const ConnectionPtr& connection, std::vector<std::unique_ptr<Work>>& works,
              bool toTheEnd);
    void Frame(const ConnectionPtr& connection, std::vector<std::unique_ptr<Work>>& works);
    void Flush(Connection& connection);
    void Sweep();
    void Close(Connection& connection, const char* reason, std::atomic<std::uint64_t>* counter);
    ConnectionPtr Find(std::uint64_t id);
    // Runs the first of `works` on this thread when the budget allows, queues the rest.
    void Dispatch(std::vector<std::unique_ptr<Work>>& works, std::size_t index);
    std::unique_ptr<Work> TakeWork();
    void Run(std::unique_ptr<Work> work, std::size_t index);
    void ReadAgain(const ConnectionPtr& connection);
    void Arm(const Connection& connection, bool writing) noexcept;
    void NotifyProgress();

    const std::string path;
    const TransportOptions options;
    const std::shared_ptr<TextSink> sink;
    const Owner owner;

    int epoll = -1;
    int stopEvent = -1;  // level-triggered: once written, every thread sees it
    int workEvent = -1;  // wakes one thread for queued work or a read to resume
    int timer = -1;      // the sweep for idle and trickling connections
    int spare = -1;      // let go to accept a connection when no descriptor is left

    // Guards listener between AcceptAll and BeginStop, which resets it.
    std::mutex listenerMutex;
    std::optional<util::StreamListener> listener;

    // Guards connections and nextId; Close and Find take it, so callers release it before calling
    // Close.
    std::mutex tableMutex;
    std::unordered_map<std::uint64_t, ConnectionPtr> connections;
    std::uint64_t nextId = kFirstConnection;

    // Guards queue, toRead and running; quiet is waited on under it.
    std::mutex workMutex;
    std::condition_variable quiet;  // stopping: a handler ended, or an answer went out
    std::deque<std::unique_ptr<Work>> queue;
    std::deque<std::weak_ptr<Connection>> toRead;  // paused connections to read again
    int running = 0;                               // handlers running

    // The transport-wide totals, kept equal to the sums of the per-connection counts by
    // BeginRequest/EndRequest, Send, Flush and Close.
    std::atomic<std::size_t> inFlight{0};      // requests handed on, not answered
    std::atomic<std::size_t> waitingBytes{0};  // unsent over every connection
    std::atomic<bool> stopping{false};

    std::vector<std::thread> threads;  // touched by Start and Finish only
    // One flag per thread index, set while that thread runs Work; Finish reads it to choose
    // between join and detach.
    std::unique_ptr<std::atomic<bool>[]> inHandler;

    TransportCounters counters;
};

// --- Connection ---------------------------------------------------------------------

Connection::Connection(std::shared_ptr<TransportShared> shared, util::StreamSocket socket,
                       const util::PeerCredentials& peer, std::uint64_t id)
    : shared(std::move(shared)),
      socket(std::move(socket)),
      peer(peer),
      id(id),
      input(this->shared->options.maxRequestSize),
      lastRequest(Now()) {}

Connection::~Connection() = default;

// Returns false only when the answer is dropped. Under writeMutex, if nothing is already buffered,
// one sendmsg tries the text and the delimiter together. Whatever did not go out is buffered
// behind any earlier bytes, and EPOLLOUT is armed. A buffered answer counts as sent.
bool Connection::Send(std::string_view text) {
    TransportShared& transport = *shared;
    const std::string_view delimiter(ZARL_MESSAGE_DELIMITER,
                                     static_cast<std::size_t>(ZARL_MESSAGE_DELIMITER_LENGTH));
    const std::size_t total = text.size() + delimiter.size();
    std::unique_lock<std::mutex> lock(writeMutex);
    if (IsClosed()) {
        ++transport.counters.answersDropped;
        return false;
    }
    std::size_t sent = 0;
    // A direct write is tried only when nothing waits; otherwise it would overtake buffered bytes.
    if (waitingBytes.load(std::memory_order_relaxed) == 0) {
        // Nothing waits: straight to the socket from this thread, text and delimiter in
        // one call.
        iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                          {const_cast<char*>(delimiter.data()), delimiter.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ssize_t result;
        do {
            // MSG_DONTWAIT keeps the calling thread from blocking; MSG_NOSIGNAL turns a vanished
            // peer into an error instead of SIGPIPE.
            result = ::sendmsg(socket.GetDescriptor(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (result < 0 && errno == EINTR);
        if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Close takes writeMutex itself, so it must be released first.
            lock.unlock();
            transport.Close(*this, "the peer has gone", nullptr);
            ++transport.counters.answersDropped;
            return false;
        }
        sent = result < 0 ? 0 : static_cast<std::size_t>(result);
        if (sent == total) {
            ++transport.counters.answersSent;
            return true;
        }
        // Nothing was waiting, so the buffer is restarted from offset 0 before the rest is
        // appended.
        unsent.clear();
        sentOffset = 0;
        transport.Arm(*this, true);
    }
    // The rest waits for room; the event loop writes it.
    if (sent < text.size()) {
        unsent.append(text.substr(sent));
    }
    // When the send went past the text's end, only the delimiter's tail is kept: 101 bytes sent of
    // a 100-byte text keeps the delimiter from its second byte.
    unsent.append(delimiter.substr(sent > text.size() ? sent - text.size() : 0));
    const std::size_t added = total - sent;
    waitingBytes += added;
    transport.waitingBytes += added;
    ++transport.counters.answersSent;
    // Past maxUnsentBytes the connection is cut off and the buffer discarded, even though this
    // answer was counted as sent.
    if (waitingBytes.load(std::memory_order_relaxed) > transport.options.maxUnsentBytes) {
        lock.unlock();
        transport.Close(*this, "it does not read its answers", &transport.counters.cutOff);
    }
    return true;
}

// Reaching maxRequestsInFlight pauses reading: with a limit of 4, the fourth request stops Read
// and Frame until one is answered.
void Connection::BeginRequest() noexcept {
    ++shared->inFlight;
    if (++inFlight >= shared->options.maxRequestsInFlight) {
        paused.store(true);
    }
}

// The first request to bring the count below the limit resumes reading, once only thanks to
// paused.exchange; the reading itself happens on a pool thread through ReadAgain.
void Connection::EndRequest() {
    TransportShared& transport = *shared;
    const std::uint32_t left = --inFlight;
    --transport.inFlight;
    if (left < transport.options.maxRequestsInFlight && paused.exchange(false)) {
        transport.ReadAgain(shared_from_this());
    }
    // A peer that has closed, with nothing in flight and nothing unsent, is owed nothing more.
    if (left == 0 && peerClosed.load() && waitingBytes.load() == 0) {
        transport.Close(*this, nullptr, nullptr);  // all answered, and nothing more will come
    }
    // AwaitQuiet watches inFlight, so it is woken during a stop.
    if (transport.stopping.load()) {
        transport.NotifyProgress();
    }
}

void Connection::Close(const char* reason) {
    shared->Close(*this, reason, nullptr);
}

// Stops taking input but keeps writing; EndRequest or Flush closes the connection once the last
// answer is out, or it closes here if nothing is owed.
void Connection::CloseAfterAnswers(const std::string& reason) {
    ZARL_LOG(LoggerMgr::kWarning, "RequestServer %s: closing %s once it is answered: %s",
             shared->path.c_str(), Describe(peer).c_str(), reason.c_str());
    peerClosed.store(true);
    ::shutdown(socket.GetDescriptor(), SHUT_RD);
    if (inFlight.load() == 0 && waitingBytes.load() == 0) {
        Close(nullptr);
    }
}

// --- The transport ------------------------------------------------------------------

void TransportShared::Open() {
    // The listener comes first. If it throws, nothing else is open yet; later failures reset it so
    // the endpoint is removed, and the destructor closes the descriptors already made.
    listener.emplace(path, options.mode);
    const auto fail = [&](const char* what) {
        // errno is saved before listener.reset can change it.
        const int error = errno;
        listener.reset();
        throw util::Exception(util::ErrnoMessage("RequestServer " + path + ": " + what, error));
    };
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    workEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (epoll == -1 || stopEvent == -1 || workEvent == -1 || timer == -1 || spare == -1) {
        fail("opening its event loop");
    }
    // Only stopEvent is level-triggered. It is never read, so every thread's epoll_wait keeps
    // returning it and each loop ends.
    const std::pair<int, std::uint64_t> registered[] = {{stopEvent, kStopTag},
                                                        {listener->GetDescriptor(), kListenerTag},
                                                        {timer, kTimerTag},
                                                        {workEvent, kWorkTag}};
    for (const auto& [fd, tag] : registered) {
        epoll_event event{};
        event.events = fd == stopEvent ? EPOLLIN : EPOLLIN | EPOLLET;
        event.data.u64 = tag;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            fail("epoll_ctl");
        }
    }
    // The sweep runs four times within the shorter limit, between 10 ms and 1 s apart.
    const auto interval =
        std::clamp(std::min(options.idleLimit, options.trickleLimit) / 4,
                   std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    itimerspec period{};
    // Milliseconds are split into seconds and nanoseconds: 250 ms gives 0 s and 250,000,000 ns.
    period.it_interval.tv_sec = static_cast<time_t>(interval.count() / 1000);
    period.it_interval.tv_nsec = static_cast<long>(interval.count() % 1000 * 1000000);
    // The first expiry comes after one interval; a zero it_value would leave the timer disarmed.
    period.it_value = period.it_interval;
    if (::timerfd_settime(timer, 0, &period, nullptr) != 0) {
        fail("timerfd_settime");
    }
}

// Each thread takes queued work before waiting, and waits for one event at a time so that events
// spread across threads. index is this thread's slot in inHandler. Returns only on the stop event
// or when epoll_wait fails.
void TransportShared::Loop(std::size_t index) {
    poolOfThisThread = this;
    std::vector<std::unique_ptr<Work>> works;
    for (;;) {
        if (std::unique_ptr<Work> work = TakeWork()) {
            Run(std::move(work), index);
            continue;
        }
        epoll_event event{};
        const int ready = ::epoll_wait(epoll, &event, 1, -1);
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) {
                ZARL_LOG(LoggerMgr::kError, "RequestServer %s: epoll_wait failed: %s", path.c_str(),
                         util::ErrnoMessage("", errno).c_str());
                return;
            }
            continue;
        }
        switch (event.data.u64) {
            case kStopTag:
                return;
            case kListenerTag:
                AcceptAll();
                break;
            case kTimerTag: {
                std::uint64_t ticks = 0;
                // Reading resets the expiry count; the sweep runs only when the read got one.
                if (::read(timer, &ticks, sizeof ticks) > 0) {
                    Sweep();
                }
                break;
            }
            case kWorkTag: {
                std::uint64_t count = 0;
                // Reading zeroes the eventfd so the next Signal gives a new edge.
                [[maybe_unused]] const ssize_t got = ::read(workEvent, &count, sizeof count);
                std::vector<ConnectionPtr> resumed;
                {
                    const std::lock_guard<std::mutex> lock(workMutex);
                    // Connections already closed and released are skipped through the weak_ptr.
                    for (const std::weak_ptr<Connection>& weak : toRead) {
                        if (ConnectionPtr connection = weak.lock()) {
                            resumed.push_back(std::move(connection));
                        }
                    }
                    toRead.clear();
                }
                for (const ConnectionPtr& connection : resumed) {
                    // Read to the end: bytes that arrived during the pause already raised their
                    // edge, so no new event will come for them.
                    Read(connection, works, true);
                }
                Dispatch(works, index);
                break;
            }
            default:
                // Find returns null for a connection already closed and removed.
                if (const ConnectionPtr connection = Find(event.data.u64)) {
                    if ((event.events & EPOLLOUT) != 0) {
                        Flush(*connection);
                    }
                    // Any bit other than EPOLLOUT means input or a hangup. On RDHUP, HUP or ERR
                    // the read continues past short reads.
                    if ((event.events & ~static_cast<std::uint32_t>(EPOLLOUT)) != 0) {
                        Read(connection, works,
                             (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
                        Dispatch(works, index);
                    }
                }
                break;
        }
    }
}

// The listener is edge-triggered, so accepting continues until Accept reports nothing waiting; it
// stops early once stopping is set.
void TransportShared::AcceptAll() {
    const std::lock_guard<std::mutex> lock(listenerMutex);
    while (listener && !stopping.load()) {
        std::optional<util::StreamSocket> socket;
        try {
            socket = listener->Accept();
        } catch (const util::Exception& e) {
            ZARL_LOG(LoggerMgr::kWarning, "RequestServer %s: %s", path.c_str(), e.what());
            // Out of descriptors, most likely: with the spare one let go, the waiting
            // connections are taken and closed, so their clients learn at once instead
            // of waiting in the backlog.
            if (spare != -1) {
                ::close(spare);
                try {
                    while (listener->Accept()) {
                        ++counters.refused;
                    }
                } catch (const util::Exception&) {
                    // Still none: they wait for the next attempt.
                }
                // If reopening fails, spare stays -1 and later failures skip this step.
                spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            // Counted once the refusals are over: a connection made after the count is
            // not taken for one of them.
            ++counters.acceptFailures;
            return;
        }
        if (!socket) {
            return;
        }
        Admit(std::move(*socket));
    }
}

// Credentials, non-blocking mode and the admission predicate come first; a failure in any of them
// refuses the connection and drops the socket. Room is checked after that.
void TransportShared::Admit(util::StreamSocket socket) {
    util::PeerCredentials peer;
    try {
        peer = socket.GetPeerCredentials();
        if (::fcntl(socket.GetDescriptor(), F_SETFL, O_NONBLOCK) != 0) {
            throw util::Exception(util::ErrnoMessage("fcntl(O_NONBLOCK)", errno));
        }
        if (options.admit && !options.admit(peer)) {
            ++counters.refused;
            ZARL_LOG(LoggerMgr::kWarning, "RequestServer %s: refused %s", path.c_str(),
                     Describe(peer).c_str());
            return;
        }
    } catch (const std::exception& e) {
        ++counters.refused;
        ZARL_LOG(LoggerMgr::kWarning, "RequestServer %s: refused a connection: %s", path.c_str(),
                 e.what());
        return;
    }
    ConnectionPtr victim;
    ConnectionPtr connection;
    {
        const std::lock_guard<std::mutex> lock(tableMutex);
        // Example: at maxConnections 2, with A idle for 10 s and B holding a request in flight, A
        // is evicted. If every connection owes something, the newcomer is refused.
        if (connections.size() >= options.maxConnections) {
            // Room is made by closing the connection that has gone longest without a
            // complete text, among those with nothing in flight: connections that send
            // nothing cannot keep the others out.
            for (const auto& entry : connections) {
                const Connection& candidate = *entry.second;
                if (candidate.inFlight.load() == 0 && candidate.waitingBytes.load() == 0 &&
                    (!victim || candidate.lastRequest.load() < victim->lastRequest.load())) {
                    victim = entry.second;
                }
            }
            if (!victim) {
                ++counters.noRoom;
                ZARL_LOG(LoggerMgr::kWarning,
                         "RequestServer %s: refused %s: %zu connections, each with a request "
                         "in flight",
                         path.c_str(), Describe(peer).c_str(), connections.size());
                return;
            }
        }
        // The newcomer is entered before the victim is closed, outside tableMutex, since Close
        // takes that mutex.
        connection =
            std::make_shared<Connection>(shared_from_this(), std::move(socket), peer, nextId++);
        connections.emplace(connection->GetId(), connection);
    }
    if (victim) {
        Close(*victim, "it went longest without a request and room was needed", &counters.evicted);
    }
    ++counters.accepted;
    // Registered only after entering the table, so that any event's id is found by Find.
    epoll_event event{};
    event.events = kReadEvents;
    event.data.u64 = connection->GetId();
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, connection->socket.GetDescriptor(), &event) != 0) {
        ZARL_LOG(LoggerMgr::kError, "RequestServer %s: %s", path.c_str(),
                 util::ErrnoMessage("epoll_ctl", errno).c_str());
        Close(*connection, nullptr, nullptr);
    }
}

ConnectionPtr TransportShared::Find(std::uint64_t id) {
    const std::lock_guard<std::mutex> lock(tableMutex);
    const auto found = connections.find(id);
    return found != connections.end() ? found->second : nullptr;
}

// readMutex lets one thread read a connection at a time. Nothing is read after a close, after the
// peer's end of input, or once stopping.
void TransportShared::Read(const ConnectionPtr& connection,
                           std::vector<std::unique_ptr<Work>>& works, bool toTheEnd) {
    Connection& c = *connection;
    const std::lock_guard<std::mutex> lock(c.readMutex);
    if (c.IsClosed() || c.peerClosed || stopping.load()) {
        return;
    }
    // Texts read before the connection paused come first.
    Frame(connection, works);
    // A request reaching the limit sets paused from inside Frame, which ends the loop and leaves
    // the unread bytes in the socket until ReadAgain.
    while (!c.paused.load() && !c.IsClosed() && !c.peerClosed.load()) {
        FrameReader::Space space{};
        try {
            // GetSpace may allocate; running out of memory closes only this connection.
            space = c.input.GetSpace();
        } catch (const std::bad_alloc&) {
            Close(c, "no memory for its input", nullptr);
            return;
        }
        const ssize_t received =
            ::recv(c.socket.GetDescriptor(), space.data, space.size, MSG_DONTWAIT);
        if (received > 0) {
            c.input.Commit(static_cast<std::size_t>(received));
            Frame(connection, works);
            // A short read took all there was: new bytes bring a new event.
            if (static_cast<std::size_t>(received) < space.size && !toTheEnd) {
                break;
            }
        } else if (received == 0) {
            // The connection closes now only if nothing is owed; otherwise EndRequest or Flush
            // closes it later.
            c.peerClosed = true;
            if (c.inFlight.load() == 0 && c.waitingBytes.load() == 0) {
                Close(c, nullptr, nullptr);
            }
            break;
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Close(c, "reading failed", nullptr);
            }
            break;
        }
    }
    // partialSince holds when the unfinished text was first seen, 0 when there is none; the sweep
    // uses it for the trickle limit.
    if (!c.input.IsInText()) {
        c.partialSince.store(0);
        c.input.Release();
    } else if (c.partialSince.load() == 0) {
        c.partialSince.store(Now());
    }
}

// Each complete text resets lastRequest and partialSince. Oversized texts go to OnOversized and
// yield no Work. The loop stops on a pause, leaving later texts in input for the next Read.
void TransportShared::Frame(const ConnectionPtr& connection,
                            std::vector<std::unique_ptr<Work>>& works) {
    Connection& c = *connection;
    while (!c.paused.load() && !c.IsClosed() && !c.peerClosed.load()) {
        const std::optional<FrameReader::Frame> frame = c.input.Next();
        if (!frame) {
            return;
        }
        ++counters.texts;
        c.lastRequest.store(Now());
        c.partialSince.store(0);
        try {
            if (frame->oversized) {
                ++counters.oversized;
                sink->OnOversized(connection, frame->text);
            } else if (std::unique_ptr<Work> work = sink->OnText(connection, frame->text)) {
                works.push_back(std::move(work));
            }
        } catch (const std::exception& e) {
            // No memory, most likely; nothing may leave a pool thread.
            Close(c, e.what(), nullptr);
        }
    }
}

// The first Work runs on this thread only if nothing is already queued, so older work keeps its
// turn, and only if running < workers. Example: workers 2, running 1, three works: one runs here
// and two are queued with no wake, since the budget is full.
void TransportShared::Dispatch(std::vector<std::unique_ptr<Work>>& works, std::size_t index) {
    if (works.empty()) {
        return;
    }
    std::unique_ptr<Work> first;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(workMutex);
        if (!stopping.load()) {
            auto next = works.begin();
            if (queue.empty() && running < options.workers) {
                first = std::move(*next++);
                ++running;
            }
            for (; next != works.end(); ++next) {
                queue.push_back(std::move(*next));
            }
            wake = !queue.empty() && running < options.workers;
        }
    }
    // While stopping, nothing was taken from works, so each is cancelled.
    if (!first && stopping.load()) {
        for (std::unique_ptr<Work>& work : works) {
            if (work) {
                work->Cancel();
            }
        }
    }
    // works is cleared for reuse by this thread's next event.
    works.clear();
    if (wake) {
        Signal(workEvent);
    }
    if (first) {
        Run(std::move(first), index);
    }
}

// After taking one, another thread is woken if work remains and the budget allows, so the queue
// drains over several threads.
std::unique_ptr<Work> TransportShared::TakeWork() {
    std::unique_ptr<Work> work;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(workMutex);
        if (queue.empty() || running >= options.workers) {
            return nullptr;
        }
        work = std::move(queue.front());
        queue.pop_front();
        ++running;
        wake = !queue.empty() && running < options.workers;
    }
    if (wake) {
        Signal(workEvent);
    }
    return work;
}

// work is destroyed before its inHandler flag is cleared, so Finish treats the destruction as part
// of the handler. running falls under workMutex, so a waiter on quiet cannot miss it.
void TransportShared::Run(std::unique_ptr<Work> work, std::size_t index) {
    inHandler[index].store(true);
    work->Run();
    work.reset();
    inHandler[index].store(false);
    const std::lock_guard<std::mutex> lock(workMutex);
    --running;
    if (stopping.load()) {
        quiet.notify_all();
    }
}

// Resuming happens in Loop's kWorkTag case on a pool thread, not on the caller's thread.
void TransportShared::ReadAgain(const ConnectionPtr& connection) {
    {
        const std::lock_guard<std::mutex> lock(workMutex);
        toRead.push_back(connection);
    }
    Signal(workEvent);
}

void TransportShared::NotifyProgress() {
    const std::lock_guard<std::mutex> lock(workMutex);
    quiet.notify_all();
}

// EPOLL_CTL_MOD replaces the interest set, so writing false removes EPOLLOUT. A failure is
// ignored, as after Close has removed the descriptor.
void TransportShared::Arm(const Connection& connection, bool writing) noexcept {
    epoll_event event{};
    event.events = kReadEvents | (writing ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    event.data.u64 = connection.GetId();
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, connection.socket.GetDescriptor(), &event);
}

// Sends from sentOffset until the buffer is empty. EAGAIN leaves EPOLLOUT armed for the next
// event. Once empty, the buffer is reset and EPOLLOUT dropped, and a closed peer with nothing in
// flight is closed.
void TransportShared::Flush(Connection& c) {
    std::unique_lock<std::mutex> lock(c.writeMutex);
    while (!c.IsClosed() && c.sentOffset < c.unsent.size()) {
        const ssize_t sent = ::send(c.socket.GetDescriptor(), c.unsent.data() + c.sentOffset,
                                    c.unsent.size() - c.sentOffset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                lock.unlock();
                Close(c, "the peer has gone", nullptr);
            }
            return;
        }
        c.sentOffset += static_cast<std::size_t>(sent);
        c.waitingBytes -= static_cast<std::size_t>(sent);
        waitingBytes -= static_cast<std::size_t>(sent);
    }
    if (c.IsClosed()) {
        return;
    }
    c.unsent.clear();
    c.sentOffset = 0;
    Arm(c, false);
    lock.unlock();
    if (c.peerClosed.load() && c.inFlight.load() == 0) {
        Close(c, nullptr, nullptr);
    }
    // Finish waits for waitingBytes to reach 0, so it is woken here.
    if (stopping.load()) {
        NotifyProgress();
    }
}

// Connections that owe anything are skipped. With an unfinished text the trickle limit applies
// from partialSince; otherwise the idle limit applies from lastRequest, which starts at
// construction. Example: idle 30 s and the last text 31 s ago closes the connection as idle.
void TransportShared::Sweep() {
    const std::int64_t now = Now();
    const std::int64_t idle = Nanoseconds(options.idleLimit);
    const std::int64_t trickle = Nanoseconds(options.trickleLimit);
    // Collected under tableMutex and closed after it is released, since Close takes it.
    std::vector<std::pair<ConnectionPtr, bool>> expired;  // true: trickling
    {
        const std::lock_guard<std::mutex> lock(tableMutex);
        for (const auto& entry : connections) {
            const Connection& c = *entry.second;
            if (c.inFlight.load() != 0 || c.waitingBytes.load() != 0) {
                continue;
            }
            const std::int64_t partial = c.partialSince.load();
            if (partial != 0 ? now - partial > trickle : now - c.lastRequest.load() > idle) {
                expired.emplace_back(entry.second, partial != 0);
            }
        }
    }
    for (const auto& [connection, trickling] : expired) {
        if (trickling) {
            Close(*connection, "a text was begun and not completed within the limit",
                  &counters.trickleClosed);
        } else {
            Close(*connection, "it sent no request within the idle limit", &counters.idleClosed);
        }
    }
}

void TransportShared::Close(Connection& c, const char* reason,
                            std::atomic<std::uint64_t>* counter) {
    // Only the first Close counts, logs and releases; later calls return here.
    if (c.closed.exchange(true)) {
        return;
    }
    if (counter != nullptr) {
        ++*counter;
    }
    if (reason != nullptr) {
        ZARL_LOG(LoggerMgr::kWarning, "RequestServer %s: closed %s: %s", path.c_str(),
                 Describe(c.peer).c_str(), reason);
    }
    // Removal from epoll comes first so that no further event names this connection.
    const int fd = c.socket.GetDescriptor();
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    // Ends the connection for the peer now, whoever else still holds the descriptor
    // (a forked child, a thread in recv); the number itself is released with the object.
    ::shutdown(fd, SHUT_RDWR);
    {
        const std::lock_guard<std::mutex> lock(c.writeMutex);
        // Subtracting the connection's remaining bytes keeps the transport total equal to the sum
        // over connections.
        waitingBytes -= c.waitingBytes.exchange(0);
        c.unsent.clear();
        c.sentOffset = 0;
    }
    {
        // Erasing drops only the table's reference; holders of a ConnectionPtr keep the object.
        const std::lock_guard<std::mutex> lock(tableMutex);
        connections.erase(c.GetId());
    }
    if (stopping.load()) {
        NotifyProgress();
    }
}

// --- ServerTransport ----------------------------------------------------------------

ServerTransport::ServerTransport(std::string path, TransportOptions options,
                                 std::shared_ptr<TextSink> sink)
    : shared(std::make_shared<TransportShared>(std::move(path), std::move(options),
                                               std::move(sink))) {}

ServerTransport::~ServerTransport() {
    if (!shared->owner.IsHere()) {
        // A child made by fork(): the parent's threads do not exist here and its locks
        // may be held for good. Its copy is left as it is; the endpoint stays.
        new std::shared_ptr<TransportShared>(std::move(shared));  // NOLINT: kept on purpose
        return;
    }
    // Threads exist only after Start. The deadline is now, so nothing waits beyond what is already
    // done.
    if (!shared->threads.empty()) {
        BeginStop();
        Finish(Clock::now());
    }
}

// One thread more than the handler budget, so at least one thread keeps serving events while
// workers threads are in handlers.
void ServerTransport::Start() {
    TransportShared& s = *shared;
    s.Open();
    const auto count = static_cast<std::size_t>(s.options.workers) + 1;
    s.inHandler = std::make_unique<std::atomic<bool>[]>(count);
    // New threads inherit the signal mask in effect while this is held.
    const util::AsyncSignalsBlocked blocked;
    for (std::size_t index = 0; index < count; ++index) {
        // Each thread holds the shared state through its captured pointer.
        s.threads.emplace_back([state = shared, index] { state->Loop(index); });
    }
}

void ServerTransport::BeginStop() {
    TransportShared& s = *shared;
    // Only the first call acts.
    if (s.stopping.exchange(true)) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(s.listenerMutex);
        // New clients can no longer connect once this returns.
        s.listener.reset();  // removes the endpoint file
    }
    std::deque<std::unique_ptr<Work>> waiting;
    {
        const std::lock_guard<std::mutex> lock(s.workMutex);
        waiting.swap(s.queue);
        s.toRead.clear();
    }
    // Cancelled after workMutex is released: cancelling answers requests, and ending a request may
    // take workMutex.
    for (std::unique_ptr<Work>& work : waiting) {
        work->Cancel();
    }
}

// True if, before the deadline, no handler runs and nothing is in flight. Run, EndRequest, Flush
// and Close notify quiet while stopping.
bool ServerTransport::AwaitQuiet(Clock::time_point deadline) {
    TransportShared& s = *shared;
    std::unique_lock<std::mutex> lock(s.workMutex);
    return s.quiet.wait_until(lock, deadline,
                              [&] { return s.running == 0 && s.inFlight.load() == 0; });
}

// Waits for unsent bytes to drain, closes every connection, makes every loop return, then joins
// each thread or, if it is still in a handler past the deadline, detaches it.
void ServerTransport::Finish(Clock::time_point deadline) {
    TransportShared& s = *shared;
    {
        std::unique_lock<std::mutex> lock(s.workMutex);
        s.quiet.wait_until(lock, deadline, [&] { return s.waitingBytes.load() == 0; });
    }
    std::unordered_map<std::uint64_t, ConnectionPtr> open;
    {
        const std::lock_guard<std::mutex> lock(s.tableMutex);
        // A copy, because Close erases entries from the table.
        open = s.connections;
    }
    for (const auto& entry : open) {
        s.Close(*entry.second, nullptr, nullptr);
    }
    // stopEvent is never read, so every thread sees it.
    Signal(s.stopEvent);
    for (std::size_t index = 0; index < s.threads.size(); ++index) {
        std::thread& thread = s.threads[index];
        if (!thread.joinable()) {
            continue;
        }
        // A thread still in a handler after the grace periods is left to finish it on
        // its own: it holds the shared state, so nothing it touches goes away.
        if (s.inHandler[index].load()) {
            std::unique_lock<std::mutex> lock(s.workMutex);
            // Run clears the flag before locking workMutex to notify, and the predicate is checked
            // under that lock, so the wakeup is not lost.
            s.quiet.wait_until(lock, deadline, [&] { return !s.inHandler[index].load(); });
        }
        if (s.inHandler[index].load()) {
            ++s.counters.handlersLeftRunning;
            ZARL_LOG(LoggerMgr::kError,
                     "RequestServer %s: a handler still runs after the grace period; it is "
                     "left to finish, and its answer is dropped",
                     s.path.c_str());
            thread.detach();
        } else {
            thread.join();
        }
    }
}

// poolOfThisThread is set at the start of Loop, so this is false on any other thread, including
// threads of other transports' pools.
bool ServerTransport::OnPoolThread() const noexcept {
    return poolOfThisThread == shared.get();
}

const TransportCounters& ServerTransport::GetCounters() const noexcept {
    return shared->counters;
}

}  // namespace zarl::core::detail
