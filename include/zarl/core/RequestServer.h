#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zarl/core/Answer.h>
#include <zarl/core/Export.h>
#include <zarl/util/StreamSocket.h>

namespace zarl::core {

// The limits and settings of a RequestServer. Every limit protects the server from a
// peer; each has a counter in ServerStats and a log entry when it strikes.
struct ServerOptions {
    // Permission bits of the endpoint file, exact from the first moment a client could
    // connect (see zarl::util::StreamListener).
    unsigned mode = 0660;
    // Handlers that may run at once. The server has one thread more than this, so
    // that one always reads while the others run handlers.
    int workers = 4;
    // The longest request text, in bytes. A longer one is dropped up to its delimiter
    // and answered with a failed response when its start tag can be read (else the
    // connection is closed).
    std::size_t maxRequestSize = std::size_t{1} << 20;
    // Open connections. A new one beyond makes room by closing the connection that has
    // gone longest without sending a complete request (one with nothing in flight), so
    // connections that send nothing cannot keep others out.
    std::size_t maxConnections = 512;
    // Requests of one connection handed to handlers and not yet answered; while there
    // are this many, the connection is not read (its client waits).
    std::size_t maxRequestsInFlight = 64;
    // Answer bytes waiting to go out on one connection; a client that does not read
    // its answers is cut off past this, and nobody else waits for it.
    std::size_t maxUnsentBytes = std::size_t{1} << 20;
    // A connection with nothing in flight that sends no request for this long is
    // closed; so is one that takes longer than `trickleLimit` to complete a text it
    // has begun.
    std::chrono::milliseconds idleLimit{60000};
    std::chrono::milliseconds trickleLimit{10000};
    // How long Stop() lets handlers run and answers come, then how long it lets
    // answers go out (see RequestServer::Stop).
    std::chrono::milliseconds gracePeriod{2000};
    // Admission, decided before a connection's first byte is read: when either list is
    // not empty, a peer whose uid or gid is in neither is refused; then, when set,
    // `admit` must return true (it runs on a server thread; what it throws refuses).
    std::vector<uid_t> allowedUids;
    std::vector<gid_t> allowedGids;
    std::function<bool(const util::PeerCredentials& peer)> admit;
};

// What a RequestServer has seen since it started.
struct ServerStats {
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsRefused = 0;    // by admission, or with no descriptor left
    std::uint64_t connectionsEvicted = 0;    // to make room (maxConnections)
    std::uint64_t connectionsNoRoom = 0;     // refused: every connection had work in flight
    std::uint64_t connectionsIdle = 0;       // closed by idleLimit
    std::uint64_t connectionsTrickling = 0;  // closed by trickleLimit
    std::uint64_t connectionsCutOff = 0;     // closed by maxUnsentBytes
    std::uint64_t acceptFailures = 0;        // accept() failed (no descriptor left, say)
    std::uint64_t requests = 0;              // handed to handlers
    std::uint64_t oversized = 0;             // longer than maxRequestSize
    std::uint64_t malformed = 0;             // not a request: not XML, another kind...
    std::uint64_t unknownRequests = 0;       // no handler for the pair
    std::uint64_t handlerFailures = 0;       // a handler threw
    std::uint64_t unanswered = 0;            // an Answer ended without an answer
    std::uint64_t failedAtStop = 0;          // failed by Stop(), unstarted or unanswered
    std::uint64_t answersSent = 0;           // handed to a connection
    std::uint64_t answersDropped = 0;        // the connection had gone, or Stop() answered
    std::uint64_t handlersLeftRunning = 0;   // still running when Stop() returned
};

// Serves requests on a Unix stream socket: reads the delimiter-framed request texts of
// every connection, parses them, and hands each to the handler registered for its
// subsystem and request name, with an Answer through which the response goes back,
// framed, on the same connection. A request of a pair without a handler gets a failed
// response saying so; text that is not a request gets a failed response when its
// attributes can be read, else its connection is closed. A handler that throws gets a
// failed response carrying what it threw, and a log entry.
//
// Threads: one event loop is run by every thread of a pool (ServerOptions::workers
// plus one). Each idle thread waits in the kernel for the next event, so the thread
// that reads a request runs its handler and answers it with no hand-over to another
// thread, while the others go on reading every connection (the request's own
// included) and running other handlers; at most `workers` handlers run at once, so
// one thread is always reading. A slow request holds up nothing else: its handler may
// keep the Answer and return, and answer later from any thread. The pool's threads
// block every asynchronous signal.
//
// Handle() and Start() are called before the server runs, from one thread; Stop(),
// GetStats() and answers from any thread. Nothing of the server throws on a pool
// thread: failures there are counted and logged.
//
// fork(): a child does not serve the parent's connections (the pool's threads are not
// copied). Its copy of the server must not be used (every member throws
// zarl::util::Exception saying so) and, when destroyed, does nothing: the parent's
// endpoint stays. The child may start a server of its own on another path.
class ZARL_CORE_API RequestServer {
  public:
    using Handler = std::function<void(Answer& answer)>;

    // Takes the endpoint's path and settings; makes nothing yet (see Start). Throws
    // zarl::util::Exception naming the option for a value out of range (a limit or
    // size below 1, a negative grace period, a mode above 0777).
    explicit RequestServer(std::string path, ServerOptions options = {});
    // Stop(), when the server runs.
    ~RequestServer();

    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    // Runs `handler` for each request of `subsystem` and `requestName`, on a pool thread.
    // The handler answers through `answer`, or moves it away to answer later; if it
    // neither answers nor keeps the Answer, a failed response says that no answer was
    // given. Throws zarl::util::Exception for a pair that has a handler already, an
    // empty handler, or a server already started.
    void Handle(const std::string& subsystem, const std::string& requestName, Handler handler);
    // Runs `handler` for every request whose pair has no handler of its own (a
    // dispatcher's, or a tool's that serves all). Throws as Handle does.
    void HandleOthers(Handler handler);

    // Makes the endpoint (see ServerOptions::mode and zarl::util::StreamListener for
    // its rules) and starts the threads. Throws zarl::util::Exception naming the path
    // when the endpoint cannot be made (another server answers there, a path that
    // cannot be a socket address), after which Start may be called again, or when the
    // server was started already.
    void Start();

    // Stops the server: the endpoint goes at once (its file removed) and no more is
    // read; requests that were read but whose handler has not started get a failed
    // response; handlers running, and answers kept for later, get the grace period to
    // answer; what is still unanswered then gets a failed response (a later answer is
    // dropped); the answers get one more grace period to go out; then every connection
    // is closed and the threads end. A handler still running after both grace periods
    // is left to finish on its own, logged; its answer is dropped, and its thread is
    // the only one of the server that outlives Stop().
    //
    // Safe from any thread and more than once. Called from a handler (a pool thread),
    // it begins the stop and returns at once, since it cannot wait for its own thread;
    // Run(), RunUntilSignal(), a Stop() from another thread or the destructor then
    // finish it. Otherwise no thread of the server but such a left-over handler runs
    // once it returns. Does nothing for a server that was never started.
    void Stop();

    // Starts the server unless it runs, then waits until Stop() is called (from a
    // handler, say) and returns once it is done. Throws as Start does.
    void Run();

    // Starts the server unless it runs, then waits until the process receives SIGINT or
    // SIGTERM, or Stop() is called; stops the server and returns the signal's number,
    // or 0 for Stop(). The two signals are blocked on the calling thread and taken
    // through a signalfd, so none is lost however close to the call it arrives; its
    // signal mask is restored on return. A signal goes to a thread that does not block
    // it, so block both in every other thread of the program (in main before starting
    // any, for instance), or a signal that one of them takes still ends the program.
    // Throws as Start does.
    int RunUntilSignal();

    // The counters so far. Safe from any thread.
    ServerStats GetStats() const;

    const std::string& GetPath() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zarl::core
