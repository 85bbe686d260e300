#pragma once

// The connections of a server: accepting, reading and framing, writing, limits, the
// threads, and stopping. What the texts mean is the business of a TextSink (the
// request server's dispatch). Internal to libzarlcore.
//
// Every thread of the pool waits in epoll_wait() on one edge-triggered set, so the
// kernel hands each event to one idle thread; the thread that reads a request runs its
// handler and writes its answer itself, while the threads still waiting go on taking
// events. A request costs no hand-over between threads and nothing to wake. Boost.Asio's
// io_context lets one thread at a time wait for events: its threads either wake another
// to wait before they run a handler, or hand each request to a worker; both cost a
// thread wake-up per request, which misses the transport's target in `make bench`
// (the rows "Boost.Asio ..."). Hence a loop of its own here, on epoll, eventfd and
// timerfd.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zarl/util/StreamSocket.h>

#include "FrameReader.h"

namespace zarl::core::detail {

struct TransportShared;

// What a sink hands back for a pool thread to run: a request's handler, in short.
class Work {
  public:
    virtual ~Work() = default;
    // Runs on a pool thread, without any lock of the transport held.
    virtual void Run() noexcept = 0;
    // Called instead of Run when the server stops before the work could start.
    virtual void Cancel() noexcept = 0;
};

// One accepted connection. Shared by the transport, the pool thread reading it and
// every answer still to be given on it; its descriptor is closed when the last of them
// lets go, so a number in use is never reused under anyone.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(std::shared_ptr<TransportShared> shared, util::StreamSocket socket,
               const util::PeerCredentials& peer, std::uint64_t id);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const util::PeerCredentials& GetPeer() const noexcept { return peer; }
    std::uint64_t GetId() const noexcept { return id; }
    bool IsClosed() const noexcept { return closed.load(std::memory_order_acquire); }

    // Writes `text` and the delimiter, from any thread: at once when nothing waits to
    // go out (what does not fit waits for the event loop), else after what waits.
    // Cuts the connection off once more than the limit of bytes waits. False when the
    // connection is closed (the answer is dropped).
    bool Send(std::string_view text);

    // Counts a request handed to the sink until it is answered. While the limit of
    // them is reached, the connection is not read.
    void BeginRequest() noexcept;
    void EndRequest();

    // Closes the connection (see TransportShared::Close), from any thread; the first
    // call only counts.
    void Close(const char* reason);
    // Reads nothing more and closes the connection once the requests in flight are
    // answered and their answers have gone out. On the reading thread.
    void CloseAfterAnswers(const std::string& reason);

  private:
    friend struct TransportShared;

    const std::shared_ptr<TransportShared> shared;
    util::StreamSocket socket;
    const util::PeerCredentials peer;
    const std::uint64_t id;
    std::atomic<bool> closed{false};

    // Reading, by one pool thread at a time.
    std::mutex readMutex;
    FrameReader input;
    std::atomic<bool> peerClosed{false};  // nothing more is read: the end, or refused

    // Writing, from any thread.
    std::mutex writeMutex;
    std::string unsent;  // bytes waiting for room in the socket, from `sentOffset` on
    std::size_t sentOffset = 0;

    // Read without a lock by the sweep and the eviction (steady clock, nanoseconds).
    std::atomic<std::int64_t> lastRequest;      // accepted, or the last complete text
    std::atomic<std::int64_t> partialSince{0};  // 0: no text has begun
    std::atomic<std::uint32_t> inFlight{0};     // requests handed on, not yet answered
    std::atomic<bool> paused{false};            // not read while the limit is reached
    std::atomic<std::size_t> waitingBytes{0};   // unsent.size() - sentOffset
};

using ConnectionPtr = std::shared_ptr<Connection>;

// The meaning of the texts.
class TextSink {
  public:
    virtual ~TextSink() = default;
    // A complete text read on `connection` (without its delimiter), on a pool thread
    // that holds the connection's read lock: anything that answers at once may answer
    // here; what must run a handler is handed back as work.
    virtual std::unique_ptr<Work> OnText(const ConnectionPtr& connection,
                                         std::string_view text) = 0;
    // A text longer than the limit, by its first `maxSize` bytes; the rest is dropped.
    virtual void OnOversized(const ConnectionPtr& connection, std::string_view head) = 0;
};

struct TransportOptions {
    unsigned mode;
    int workers;
    std::size_t maxRequestSize;
    std::size_t maxConnections;
    std::size_t maxRequestsInFlight;
    std::size_t maxUnsentBytes;
    std::chrono::milliseconds idleLimit;
    std::chrono::milliseconds trickleLimit;
    std::chrono::milliseconds gracePeriod;
    // Runs before a connection's first byte is read; false closes it.
    std::function<bool(const util::PeerCredentials&)> admit;
};

// The counters of the transport, as ServerStats reports them.
struct TransportCounters {
    std::atomic<std::uint64_t> accepted{0}, refused{0}, noRoom{0}, acceptFailures{0}, evicted{0},
        idleClosed{0}, trickleClosed{0}, cutOff{0}, texts{0}, oversized{0}, answersSent{0},
        answersDropped{0}, handlersLeftRunning{0};
};

// The listening endpoint, the event loop run by every pool thread, and stopping.
class ServerTransport {
  public:
    ServerTransport(std::string path, TransportOptions options, std::shared_ptr<TextSink> sink);
    ~ServerTransport();
    ServerTransport(const ServerTransport&) = delete;
    ServerTransport& operator=(const ServerTransport&) = delete;

    // Makes the endpoint (throws util::Exception naming the path) and starts the
    // threads.
    void Start();

    // The first phase of stopping, safe from any thread: the endpoint goes, nothing more
    // is read, and the work that has not started is cancelled.
    void BeginStop();
    // Waits until no request is in flight and no handler runs, or until `deadline`;
    // true when that holds.
    bool AwaitQuiet(std::chrono::steady_clock::time_point deadline);
    // The last phase, never on a pool thread: waits until what was written has gone
    // (or `deadline`), closes every connection and ends the threads. A thread still
    // running a handler is left to finish it on its own.
    void Finish(std::chrono::steady_clock::time_point deadline);

    // True on the pool's own threads.
    bool OnPoolThread() const noexcept;

    const TransportCounters& GetCounters() const noexcept;

  private:
    std::shared_ptr<TransportShared> shared;
};

}  // namespace zarl::core::detail
