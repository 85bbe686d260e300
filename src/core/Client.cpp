/*
 * Client sends requests to a server over one Unix stream connection, which all calls share, and
 * matches answers to calls by sequence number. Call and CallAsync register a PendingCall, write
 * the request through Send, which connects when needed, and then wait: a Call in Wait, a CallAsync
 * through a promise that the watcher thread settles. The thread holding the reading role parses
 * every frame and settles whichever call it answers; when it stops, PassRole hands the role on.
 * Impl::mutex guards the call table, the connection's counters and the stats, and writeMutex keeps
 * requests from interleaving. A lost connection fails every call that was sent on it.
 */
#include <zarl/core/Client.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zarl/core/Protocol.h>
#include <zarl/util/AsyncSignalsBlocked.h>
#include <zarl/util/Deadline.h>
#include <zarl/util/LoggerMgr.h>
#include <zarl/util/StreamSocket.h>

#include "ForkGeneration.h"
#include "FrameReader.h"
#include "MessageText.h"
#include "StartTag.h"

namespace zarl::core {

namespace {

using Clock = std::chrono::steady_clock;
using Reason = CallError::Reason;
using util::LoggerMgr;

// One connection to the server. The reader (one thread at a time) owns `input`.
struct Connection {
    Connection(util::StreamSocket socket, std::uint64_t number, std::size_t maxAnswerSize)
        : socket(std::move(socket)), number(number), input(maxAnswerSize) {}

    util::StreamSocket socket;
    // Numbers start at 1, because connectionNumber is incremented before use, so 0 in
    // PendingCall::connection means the call has not been sent yet.
    const std::uint64_t number;
    detail::FrameReader input;
    // Under Impl::mutex.
    bool lost = false;
    std::size_t waiting = 0;      // calls sent on it and waiting for their answer
    Clock::time_point lastUse{};  // the last request sent or answer taken
    // The reader's: SO_RCVTIMEO is set to kReceiveSlice.
    bool receiveSliceSet = false;
};

// A caller that reads its own answer waits in recv() itself, in slices of this long
// (SO_RCVTIMEO), rather than in poll() and then recv(): one system call per answer
// instead of two. The kernel counts that timeout in scheduler ticks, so the last
// stretch before a deadline is waited in poll(), which keeps it to the microsecond.
constexpr std::chrono::milliseconds kReceiveSlice(100);
// An own reader waits in recv() with the receive timeout only while more than kReceiveSlice plus
// this margin remains: with 250 ms left it does, but with 105 ms left it polls for the rest.
constexpr std::chrono::milliseconds kTickMargin(10);

// A connection unused for this long is looked at for its end before a request goes
// out on it (servers close idle connections after far longer); a look costs a system
// call, which a busy connection is spared.
constexpr std::chrono::milliseconds kIdleLook(1);

// One call, from its registration until its outcome is taken.
struct PendingCall {
    // kAbandoned marks a call that timed out and stays listed; any state other than kWaiting means
    // its outcome is already set.
    enum class State { kWaiting, kAnswered, kFailed, kAbandoned };

    std::string sequence;
    // This is fixed at registration, and the connect, the write and the reads of this call are
    // each bounded by what remains of it.
    Clock::time_point deadline;
    std::chrono::milliseconds timeout{};
    // Under Impl::mutex.
    std::uint64_t connection = 0;  // the connection it went out on; 0 before
    State state = State::kWaiting;
    // Only one of the two outcome paths is used: without a promise, Complete stores answer or
    // error here and notifies ready; with one, it sets the promise instead.
    std::optional<Message> answer;
    std::optional<CallError> error;
    std::condition_variable ready;                   // a caller waiting in Call
    std::unique_ptr<std::promise<Message>> promise;  // a call made with CallAsync
};

// Waits on `condition` until notified or `deadline`, in slices that no clock
// conversion can overflow (the deadline may be time_point::max()).
void WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
               Clock::time_point deadline) {
    // A zero slice skips the wait, so the caller's loop finds the deadline passed and acts on it.
    const std::chrono::milliseconds slice = util::WaitSlice(deadline);
    if (slice.count() > 0) {
        condition.wait_for(lock, slice);
    }
}

}  // namespace

// Internal, so kept out of the exported symbols.
struct __attribute__((visibility("hidden"))) Client::Impl {
    Impl(std::string where, ClientOptions settings)
        : path(std::move(where)),
          options(settings),
          wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Without the eventfd the watcher could not be interrupted, so construction fails with the
        // errno text.
        if (wake == -1) {
            throw util::Exception(util::ErrnoMessage("Client " + path + ": eventfd", errno));
        }
    }
    ~Impl() { ::close(wake); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void RequireOwnProcess(const char* operation) const {
        owner.Require("Client::" + std::string(operation) + " to " + path, "client");
    }

    std::shared_ptr<PendingCall> Register(const RequestFields& fields,
                                          std::chrono::milliseconds timeout, bool async);
    void Send(const std::shared_ptr<PendingCall>& call, const RequestFields& fields);
    std::shared_ptr<Connection> Connected(PendingCall& call);
    Message Wait(PendingCall& call);
    // Reads and hands out answers until `done` holds, the deadline passes or the
    // connection ends. `own`: the reader is a caller waiting for its own answer, which
    // waits in recv(); else (the watcher) in poll(), with `wake`.
    void Read(const std::shared_ptr<Connection>& connection, const std::function<bool()>& done,
              Clock::time_point deadline, bool own);
    void Take(Connection& connection, const detail::FrameReader::Frame& frame);
    void Settle(Connection& connection, const std::optional<std::string>& sequence,
                std::optional<Message> answer, std::optional<CallError> error);
    void Complete(PendingCall& call, std::optional<Message> answer, std::optional<CallError> error);
    void Abandon(PendingCall& call);
    void Lose(Connection& connection, Reason reason, const std::string& why);
    void PassRole();
    void Watch();
    // Adds 1 to the eventfd counter; a failed write is ignored, since any non-zero counter already
    // wakes the poll.
    void Interrupt() const noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
    }
    std::string Name(const std::string& sequence) const {
        return "Client " + path + ": the call with sequence number " + sequence;
    }

    const std::string path;
    const ClientOptions options;
    const detail::Owner owner;
    const int wake;  // interrupts the watcher's wait as reader: an earlier deadline

    std::mutex writeMutex;  // one request written at a time

    std::mutex mutex;                                                     // everything below
    std::unordered_map<std::string, std::shared_ptr<PendingCall>> calls;  // waiting or abandoned
    std::uint64_t nextSequence = 1;
    std::shared_ptr<Connection> connection;
    std::uint64_t connectionNumber = 0;
    bool reading = false;  // a thread reads the connection
    // Until when that thread reads at most: a call with an earlier deadline interrupts it.
    Clock::time_point readingUntil = Clock::time_point::max();
    bool closing = false;
    std::size_t asyncWaiting = 0;  // CallAsync calls sent and waiting for their answer
    std::condition_variable watcherWake;
    std::thread watcher;
    ClientStats stats;
};

// The call is listed under its sequence number, under the mutex, before anything is sent, so that
// its answer finds it however soon that answer comes.
std::shared_ptr<PendingCall> Client::Impl::Register(const RequestFields& fields,
                                                    std::chrono::milliseconds timeout, bool async) {
    auto call = std::make_shared<PendingCall>();
    call->deadline = util::DeadlineAfter(timeout);
    call->timeout = timeout;
    if (async) {
        call->promise = std::make_unique<std::promise<Message>>();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (closing) {
        throw CallError(Reason::kClientClosed, "Client " + path + ": the client is closing");
    }
    std::string sequence = fields.sequenceNumber;
    // A caller's own number is kept as given, and a duplicate is refused below; an empty one gets
    // the next counter value not listed. With 1 and 2 in flight and nextSequence at 1, it tries 1,
    // then 2, and settles on 3.
    while (sequence.empty() || (fields.sequenceNumber.empty() && calls.count(sequence) != 0)) {
        sequence = std::to_string(nextSequence++);
    }
    // Only a caller's own number can be found here; an abandoned call blocks its number until its
    // late answer comes or its connection is lost.
    const auto taken = calls.find(sequence);
    if (taken != calls.end()) {
        throw CallError(Reason::kSequenceNumberInUse,
                        Name(sequence) + (taken->second->state == PendingCall::State::kAbandoned
                                              ? " timed out and its answer has not come yet"
                                              : " is in flight"));
    }
    // Abandoned calls stay listed, so they count against the limit too.
    if (calls.size() >= options.maxCallsInFlight) {
        throw CallError(Reason::kTooManyCalls, "Client " + path + ": " +
                                                   std::to_string(calls.size()) +
                                                   " calls are in flight, the limit");
    }
    call->sequence = std::move(sequence);
    calls.emplace(call->sequence, call);
    return call;
}

// Returns the current connection or makes a new one; Send calls it with writeMutex held, so only
// one caller connects at a time.
std::shared_ptr<Connection> Client::Impl::Connected(PendingCall& call) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (connection && !connection->lost && connection->waiting == 0 &&
            Clock::now() - connection->lastUse >= kIdleLook) {
            // Nothing in flight: the server may have closed the connection as idle, which
            // must not fail this call. A look without waiting tells.
            char byte = 0;
            const ssize_t peeked =
                ::recv(connection->socket.GetDescriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            // A result of 0 is the end of the stream, and EAGAIN only means the connection is
            // quiet; any other error is taken as the end as well.
            if (peeked == 0 ||
                (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                Lose(*connection, Reason::kConnectionLost, "the server closed the connection");
            }
        }
        if (connection && !connection->lost) {
            return connection;
        }
    }
    // The connect waits no longer than connectTimeout, nor longer than the slice left before this
    // call's deadline.
    const std::chrono::milliseconds slice = util::WaitSlice(call.deadline);
    std::optional<util::StreamSocket> socket;
    try {
        socket.emplace(util::StreamSocket::Connect(path, std::min(options.connectTimeout, slice)));
    } catch (const util::Exception& e) {
        // Every connect failure becomes kUnreachable, and the cause is kept in the text.
        throw CallError(Reason::kUnreachable, "Client " + path + ": no server: " + e.what());
    }
    const std::lock_guard<std::mutex> lock(mutex);
    // The new connection gets a fresh number, so calls of the lost one never match it; the old
    // object lives on only while a reader still holds it.
    connection =
        std::make_shared<Connection>(std::move(*socket), ++connectionNumber, options.maxAnswerSize);
    ++stats.connects;
    return connection;
}

// Builds the whole request before taking any lock, then, under writeMutex, gets a connection,
// attaches the call to it and writes. A failure before the call is attached removes it from the
// table and rethrows. Once it is attached, a failure goes through Lose, which fails it along with
// every other call on that connection.
void Client::Impl::Send(const std::shared_ptr<PendingCall>& call, const RequestFields& fields) {
    std::string text;
    try {
        text = detail::RequestText(fields.subsystem, fields.requestName, fields.requester,
                                   call->sequence, fields.mountPoint, fields.path, fields.content)
                   .Take();
        text.append(ZARL_MESSAGE_DELIMITER,
                    static_cast<std::size_t>(ZARL_MESSAGE_DELIMITER_LENGTH));
    } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex);
        calls.erase(call->sequence);
        throw;
    }
    const std::lock_guard<std::mutex> writing(writeMutex);
    std::shared_ptr<Connection> target;
    try {
        target = Connected(*call);
    } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex);
        calls.erase(call->sequence);
        throw;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (target->lost) {  // lost just now: this call fails with the others
            Complete(
                *call, std::nullopt,
                CallError(Reason::kConnectionLost, Name(call->sequence) + ": connection lost"));
            calls.erase(call->sequence);
            return;
        }
        // From here on the call counts as sent: Lose, Settle and Watch only look at calls carrying
        // a connection number, and Complete lowers asyncWaiting only for these.
        call->connection = target->number;
        target->lastUse = Clock::now();
        ++target->waiting;
        ++stats.calls;
        if (call->promise) {
            ++asyncWaiting;
        }
    }
    std::string failure;
    unsigned int sent = 0;
    try {
        // The timeout is what remains of the call's deadline, and the return value is the number
        // of bytes that went out.
        sent = target->socket.Write(text.data(), static_cast<unsigned int>(text.size()),
                                    util::WaitSlice(call->deadline));
    } catch (const util::Exception& e) {
        failure = e.what();
    }
    if (failure.empty() && sent == text.size()) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    // A short write leaves part of a request on the stream, so the connection has to go. The call
    // is first made a timeout, and Lose then erases it without giving it a second outcome. A write
    // that threw leaves the call waiting, and Lose fails it with the exception's text.
    if (failure.empty()) {
        // Part of the request is out: the stream cannot go on.
        if (call->state == PendingCall::State::kWaiting) {
            Abandon(*call);
        }
        failure = "a request could not be written within its call's timeout";
    }
    Lose(*target, Reason::kConnectionLost, failure);
}

void Client::Impl::Complete(PendingCall& call, std::optional<Message> answer,
                            std::optional<CallError> error) {
    // Every caller passes a call that is still kWaiting, so a promise is set, or a waiter
    // notified, at most once. The answer alone decides the state.
    call.state = answer ? PendingCall::State::kAnswered : PendingCall::State::kFailed;
    if (answer) {
        ++stats.answers;
    }
    if (call.promise) {
        if (call.connection != 0) {  // counted once sent
            --asyncWaiting;
        }
        if (answer) {
            call.promise->set_value(std::move(*answer));
        } else {
            call.promise->set_exception(std::make_exception_ptr(std::move(*error)));
        }
    } else {
        call.answer = std::move(answer);
        call.error = std::move(error);
        // Only the thread in Wait for this call waits on ready.
        call.ready.notify_one();
    }
}

void Client::Impl::Abandon(PendingCall& call) {
    ++stats.timeouts;
    const std::string what = Name(call.sequence) + " got no answer within " +
                             std::to_string(call.timeout.count()) + " ms";
    Complete(call, std::nullopt, CallError(Reason::kTimeout, what));
    // Still listed, so that its late answer is recognised and dropped; while it is, its
    // sequence number is not taken again.
    call.state = PendingCall::State::kAbandoned;
    // Only a call of the current connection has a count to lower, because Lose already set a lost
    // connection's count to 0.
    if (connection && connection->number == call.connection && connection->waiting > 0) {
        --connection->waiting;
    }
}

// Runs with the mutex held. It marks the connection lost only once, and shuts it down so that a
// thread blocked in recv() or poll() on it returns. Then it fails and erases every listed call
// sent on it; abandoned calls are erased without a second outcome.
void Client::Impl::Lose(Connection& lost, Reason reason, const std::string& why) {
    if (lost.lost) {
        return;
    }
    lost.lost = true;
    ::shutdown(lost.socket.GetDescriptor(), SHUT_RDWR);
    // Only a loss with calls waiting is counted and logged, since a server closing an idle
    // connection is routine.
    if (lost.waiting > 0) {
        ++stats.connectionsLost;
        ZARL_LOG(LoggerMgr::kWarning, "Client %s: %zu calls failed: %s", path.c_str(), lost.waiting,
                 why.c_str());
    }
    const std::string what = "Client " + path + ": " + CallError::ReasonName(reason) + ": " + why;
    for (auto entry = calls.begin(); entry != calls.end();) {
        PendingCall& call = *entry->second;
        if (call.connection != lost.number) {
            ++entry;
            continue;
        }
        if (call.state == PendingCall::State::kWaiting) {
            Complete(call, std::nullopt, CallError(reason, what));
        }
        entry = calls.erase(entry);
    }
    lost.waiting = 0;
    // Only the current connection is cleared, and the next Connected then makes a new one; a
    // reader's shared_ptr keeps this object alive until it returns.
    if (connection.get() == &lost) {
        connection.reset();
    }
}

// Runs with the mutex held, when a reader stops. It wakes one Call whose request went out and is
// still waiting, so that caller takes over reading in Wait. Only when there is none does it wake
// the watcher, and only if CallAsync calls are waiting.
void Client::Impl::PassRole() {
    for (const auto& entry : calls) {
        if (entry.second->state == PendingCall::State::kWaiting && !entry.second->promise &&
            entry.second->connection != 0) {
            entry.second->ready.notify_one();
            return;
        }
    }
    if (asyncWaiting > 0) {
        watcherWake.notify_one();
    }
}

// Loops until the call leaves kWaiting. Past the deadline it abandons the call. If no one reads
// and the current connection is the call's own, this thread reads. Otherwise it sleeps on ready
// until an answer comes, a PassRole wakes it or a slice ends.
Message Client::Impl::Wait(PendingCall& call) {
    std::unique_lock<std::mutex> lock(mutex);
    while (call.state == PendingCall::State::kWaiting) {
        if (Clock::now() >= call.deadline) {
            Abandon(call);
            break;
        }
        // When the call's connection is no longer current, Lose has already failed the call, and
        // the next check of the loop sees that.
        if (!reading && connection && connection->number == call.connection) {
            // No one reads: this thread does, until its own answer comes.
            reading = true;
            // CallAsync compares its own deadline with this one to decide whether to interrupt the
            // reader.
            readingUntil = call.deadline;
            const std::shared_ptr<Connection> target = connection;
            lock.unlock();
            Read(
                target, [&] { return call.state != PendingCall::State::kWaiting; }, call.deadline,
                true);
            lock.lock();
            reading = false;
            // Another waiter may need a reader now, whether or not this call is done.
            PassRole();
            continue;
        }
        WaitUntil(call.ready, lock, call.deadline);
    }
    if (call.state == PendingCall::State::kAnswered) {
        return std::move(*call.answer);
    }
    // An abandoned call still holds the timeout error that Abandon stored, so every outcome other
    // than an answer throws its stored error.
    throw std::move(*call.error);
}

// Runs without the mutex, on the one thread that holds the reading role, which alone touches the
// FrameReader. Each turn first settles every complete frame already buffered. It then stops if
// done holds, the connection is lost or the client is closing. Otherwise it waits for bytes within
// what remains before the deadline.
void Client::Impl::Read(const std::shared_ptr<Connection>& target,
                        const std::function<bool()>& done, Clock::time_point deadline, bool own) {
    Connection& c = *target;
    const int fd = c.socket.GetDescriptor();
    for (;;) {
        while (const std::optional<detail::FrameReader::Frame> frame = c.input.Next()) {
            Take(c, *frame);
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (done() || c.lost || closing) {
                return;
            }
        }
        const std::chrono::milliseconds slice = util::WaitSlice(deadline);
        if (slice.count() == 0) {
            return;
        }
        int flags = MSG_DONTWAIT;
        // When setsockopt fails, this turn falls back to poll, and the next turn tries again.
        if (own && slice > kReceiveSlice + kTickMargin) {
            if (!c.receiveSliceSet) {
                timeval value{};
                value.tv_usec = static_cast<suseconds_t>(kReceiveSlice.count() * 1000);
                c.receiveSliceSet =
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
            }
            flags = c.receiveSliceSet ? 0 : MSG_DONTWAIT;
        }
        // A non-zero flags value means poll first: always for the watcher, and for an own reader
        // near its deadline or without the receive timeout. Only the watcher polls the eventfd as
        // well, so a CallAsync with an earlier deadline can cut its wait short.
        if (flags != 0) {
            pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            const int ready = ::poll(entries, own ? 1 : 2, static_cast<int>(slice.count()));
            if (ready > 0 && (entries[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(wake, &count, sizeof count);
                return;  // the one who woke it wants the reader to look again
            }
            // A poll that times out or fails goes round the loop again, where the deadline is
            // checked anew.
            if (ready <= 0) {
                continue;
            }
        }
        // GetSpace may allocate; without memory the stream cannot go on in the middle of a frame,
        // so the connection is dropped.
        detail::FrameReader::Space space{};
        try {
            space = c.input.GetSpace();
        } catch (const std::bad_alloc&) {
            const std::lock_guard<std::mutex> lock(mutex);
            Lose(c, Reason::kConnectionLost, "no memory for an answer");
            return;
        }
        // With flags at 0 this call blocks for up to kReceiveSlice, and its EAGAIN just ends one
        // slice.
        const ssize_t received = ::recv(fd, space.data, space.size, flags);
        if (received > 0) {
            c.input.Commit(static_cast<std::size_t>(received));
        } else if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            const std::string why = received == 0 ? "the server closed the connection"
                                                  : util::ErrnoMessage("reading failed", errno);
            const std::lock_guard<std::mutex> lock(mutex);
            // While the destructor is closing, the shutdown it caused is reported as
            // kClientClosed.
            Lose(c, closing ? Reason::kClientClosed : Reason::kConnectionLost, why);
            return;
        }
    }
}

// Parses one frame outside the mutex and finds its sequence number. It comes from the full
// message, or from the start tag alone when the frame is oversized or cannot be parsed. The result
// is either an answer or a CallError, never both, and Settle assigns it to its call under the
// mutex.
void Client::Impl::Take(Connection& from, const detail::FrameReader::Frame& frame) {
    std::optional<std::string> sequence;
    std::optional<Message> answer;
    std::optional<CallError> error;
    const auto attribute = [&](const Message& message) {
        if (const std::string* value = message.Find("SequenceNumber")) {
            sequence = *value;
        }
    };
    if (frame.oversized) {
        if (const std::optional<Message> head = detail::ReadStartTag(frame.text)) {
            attribute(*head);
        }
        error.emplace(Reason::kAnswerTooLarge,
                      "Client " + path + ": the answer exceeds the limit of " +
                          std::to_string(options.maxAnswerSize) + " bytes");
    } else {
        try {
            answer.emplace(ParseMessage(frame.text));
            attribute(*answer);
            // A well-formed message of another kind still names its sequence number, so the call
            // it names fails rather than waiting until its deadline.
            if (answer->GetKind() != MessageKind::kResponse) {
                answer.reset();
                error.emplace(Reason::kMalformedAnswer,
                              "Client " + path + ": the answer is not a ZARLResponse");
            }
        } catch (const util::Exception& e) {
            if (const std::optional<Message> head = detail::ReadStartTag(frame.text)) {
                attribute(*head);
            }
            error.emplace(Reason::kMalformedAnswer,
                          "Client " + path + ": the answer cannot be read: " + e.what());
        }
    }
    const std::lock_guard<std::mutex> lock(mutex);
    Settle(from, sequence, std::move(answer), std::move(error));
}

void Client::Impl::Settle(Connection& from, const std::optional<std::string>& sequence,
                          std::optional<Message> answer, std::optional<CallError> error) {
    auto entry = calls.end();
    if (sequence) {
        entry = calls.find(*sequence);
    } else if (from.waiting == 1) {
        // Whose it is cannot be read, but only one call waits for an answer.
        entry = std::find_if(calls.begin(), calls.end(), [&](const auto& candidate) {
            return candidate.second->connection == from.number &&
                   candidate.second->state == PendingCall::State::kWaiting;
        });
    }
    // An answer for no listed call, or for a call that went out on another connection, is dropped
    // and counted.
    if (entry == calls.end() || entry->second->connection != from.number) {
        ++stats.unexpectedAnswers;
        ZARL_LOG(LoggerMgr::kWarning, "Client %s: dropped an answer to no call in flight (%s)",
                 path.c_str(), sequence ? ("sequence number " + *sequence).c_str() : "unreadable");
        return;
    }
    from.lastUse = Clock::now();
    PendingCall& call = *entry->second;
    // A late answer to an abandoned call is counted, and erasing the entry frees its sequence
    // number.
    if (call.state == PendingCall::State::kWaiting) {
        --from.waiting;
        Complete(call, std::move(answer), std::move(error));
    } else {
        ++stats.lateAnswers;
    }
    calls.erase(entry);
}

// Runs on its own thread from the first CallAsync until the client is destroyed. It expires
// CallAsync calls whose deadline has passed. While async calls wait and no one reads, it reads
// until the earliest async deadline. Otherwise it sleeps until CallAsync, PassRole or the
// destructor wakes it.
void Client::Impl::Watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!closing) {
        // Calls made with CallAsync whose time is up.
        const Clock::time_point now = Clock::now();
        Clock::time_point earliest = Clock::time_point::max();
        std::vector<std::shared_ptr<PendingCall>> expired;
        for (const auto& entry : calls) {
            const PendingCall& call = *entry.second;
            if (call.promise && call.state == PendingCall::State::kWaiting &&
                call.connection != 0) {
                if (call.deadline <= now) {
                    expired.push_back(entry.second);
                } else {
                    earliest = std::min(earliest, call.deadline);
                }
            }
        }
        for (const std::shared_ptr<PendingCall>& call : expired) {
            Abandon(*call);
        }
        if (asyncWaiting > 0 && !reading && connection && !connection->lost) {
            reading = true;
            readingUntil = earliest;
            const std::shared_ptr<Connection> target = connection;
            lock.unlock();
            Read(
                target, [&] { return asyncWaiting == 0; }, earliest, false);
            lock.lock();
            reading = false;
            PassRole();
            continue;
        }
        if (asyncWaiting > 0) {
            WaitUntil(watcherWake, lock, earliest);
        } else {
            // No async call is waiting, so the watcher sleeps with no deadline; a spurious wake
            // just goes round the loop.
            watcherWake.wait(lock);
        }
    }
}

// The options are checked before any resource is made.
Client::Client(std::string path, ClientOptions options) {
    if (options.maxAnswerSize == 0 || options.maxCallsInFlight == 0 ||
        options.connectTimeout.count() < 0) {
        throw util::Exception("Client " + path +
                              ": ClientOptions: maxAnswerSize and maxCallsInFlight must be at "
                              "least 1 and connectTimeout not negative");
    }
    impl = std::make_unique<Impl>(std::move(path), options);
}

Client::~Client() {
    if (!impl->owner.IsHere()) {
        // A child made by fork(): the parent's thread does not exist here and its locks
        // may be held for good; the copy is left as it is.
        (void)impl.release();
        return;
    }
    {
        // Marks the client as closing and fails every listed call of the current connection with
        // kClientClosed. The shutdown in Lose wakes a reader blocked on the socket, and Interrupt
        // below breaks the watcher's poll before the join.
        const std::lock_guard<std::mutex> lock(impl->mutex);
        impl->closing = true;
        if (impl->connection) {
            impl->Lose(*impl->connection, Reason::kClientClosed, "the client was destroyed");
        }
        impl->watcherWake.notify_all();
    }
    impl->Interrupt();
    if (impl->watcher.joinable()) {
        impl->watcher.join();
    }
}

Message Client::Call(const RequestFields& request, std::chrono::milliseconds timeout) {
    impl->RequireOwnProcess("Call");
    // Registering comes first, so an answer that arrives before Wait runs still finds its call.
    const std::shared_ptr<PendingCall> call = impl->Register(request, timeout, false);
    impl->Send(call, request);
    return impl->Wait(*call);
}

std::future<Message> Client::CallAsync(const RequestFields& request,
                                       std::chrono::milliseconds timeout) {
    impl->RequireOwnProcess("CallAsync");
    const std::shared_ptr<PendingCall> call = impl->Register(request, timeout, true);
    // The future is taken before Send, which may already set the promise, for example when the
    // connection turns out to be lost.
    std::future<Message> future = call->promise->get_future();
    impl->Send(call, request);
    const std::lock_guard<std::mutex> lock(impl->mutex);
    // The watcher is started once, at the first CallAsync, under the mutex.
    if (!impl->watcher.joinable()) {
        const util::AsyncSignalsBlocked blocked;
        impl->watcher = std::thread([this] { impl->Watch(); });
    }
    impl->watcherWake.notify_one();
    if (impl->reading && call->deadline < impl->readingUntil) {
        impl->Interrupt();  // the reader must look at this call's deadline before its own
    }
    return future;
}

ClientStats Client::GetStats() const {
    // The copy is taken under the mutex, so its counters agree with one another.
    const std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->stats;
}

const std::string& Client::GetPath() const noexcept {
    return impl->path;
}

}  // namespace zarl::core
