#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <zarl/core/CallError.h>
#include <zarl/core/Export.h>
#include <zarl/core/Message.h>

namespace zarl::core {

// What a request says: the values of a ZARLRequest in the string form.
struct RequestFields {
    std::string subsystem;
    std::string requestName;
    std::string requester;
    // Empty: the client assigns the next number that is not in flight ("1", "2", ...).
    std::string sequenceNumber;
    std::string mountPoint;
    std::string path;
    std::string content;  // element content, written unchanged
};

struct ClientOptions {
    // How long a connection may take (within each call's own timeout).
    std::chrono::milliseconds connectTimeout{5000};
    // The longest answer text taken; a longer one fails its call (kAnswerTooLarge).
    std::size_t maxAnswerSize = std::size_t{16} << 20;
    // Calls in flight at once, counting those that timed out and whose answer has not
    // come yet; one more is refused (kTooManyCalls).
    std::size_t maxCallsInFlight = 1024;
};

// What a Client has seen.
struct ClientStats {
    std::uint64_t calls = 0;              // requests sent
    std::uint64_t answers = 0;            // answers handed to their calls
    std::uint64_t timeouts = 0;           // calls that timed out
    std::uint64_t lateAnswers = 0;        // answers that came after their call timed out
    std::uint64_t unexpectedAnswers = 0;  // answers to no call, or unattributable ones
    std::uint64_t connects = 0;           // connections made
    std::uint64_t connectionsLost = 0;    // connections that ended with calls in flight
};

// Calls a RequestServer over one Unix stream connection, shared by every thread that
// calls through the client: each request goes out framed as soon as it is given, and
// each answer is matched to its call by sequence number, in whatever order answers
// come. The connection is made at the first call and made again, silently, when the
// server has closed it while no call was in flight (an idle connection: one unused for
// a millisecond or more is looked at before a request goes out on it).
//
// Outcomes: a response or a failed response is returned (see
// Message::IsFailedResponse); everything else throws CallError with a reason (see
// CallError::Reason): a lost connection fails every call in flight on it at once. A
// call that timed out leaves its sequence number taken until its answer comes (which
// is then dropped, never handed to another call) or the connection ends. A request
// whose values cannot be written (see ZARLRequest) throws zarl::util::Exception and
// is not sent.
//
// Threads: every member may be called from any number of threads at once. A waiting
// caller reads the connection itself when no other thread does, so a lone caller's
// answer reaches it with no hand-over between threads. Calls made with CallAsync are
// watched, and their answers read when no caller reads, by one thread of the client's
// own, started at the first such call; it blocks every asynchronous signal.
//
// The destructor fails calls still in flight (kClientClosed) and ends that thread; no
// thread may be in Call while it runs. fork(): a child must not use its copy of a
// parent's client (every call throws zarl::util::Exception saying so); destroying it
// does nothing. The child may make a client of its own.
class ZARL_CORE_API Client {
  public:
    // Takes the endpoint's path; connects at the first call. Throws
    // zarl::util::Exception for options out of range (a size or a count of 0, a
    // negative connect timeout).
    explicit Client(std::string path, ClientOptions options = {});
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and waits up to `timeout` (any duration up to
    // milliseconds::max()) for its answer, which it returns as ParseMessage read it.
    Message Call(const RequestFields& request, std::chrono::milliseconds timeout);

    // Sends the request and returns at once; the future holds the answer, or the
    // CallError that Call would have thrown (the timeout counted from now). Errors in
    // sending throw here, as from Call.
    std::future<Message> CallAsync(const RequestFields& request, std::chrono::milliseconds timeout);

    ClientStats GetStats() const;

    const std::string& GetPath() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zarl::core
