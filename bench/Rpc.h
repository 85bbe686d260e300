#pragma once

// What the request/response benchmarks share: the texts, and the transports they
// compare, each behind one interface. A transport is an endpoint (its server and its
// threads) that clients connect to; a client makes one round trip at a time.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarl::bench::rpc {

// The request and answer texts of every round trip, about 300 bytes each, and the
// content of the answer (what a handler puts in).
const std::string& RequestText();
const std::string& AnswerText();
const std::string& AnswerContent();
// Each followed by the delimiter.
const std::string& FramedRequest();
const std::string& FramedAnswer();

class RoundTrip {
  public:
    virtual ~RoundTrip() = default;
    // Sends the request and waits for the answer.
    virtual void Once() = 0;
};

class Endpoint {
  public:
    virtual ~Endpoint() = default;
    // A new client with a connection of its own.
    virtual std::unique_ptr<RoundTrip> Connect() = 0;
};

// A fresh socket path (in a directory of its own, removed with the endpoint).
std::string SocketPath(const std::string& name);
void RemoveSocketPath(const std::string& path);

// An endpoint that listens at SocketPath(name) and serves each accepted connection on a
// thread of its own with `serve`, which returns once the connection ends; the floor's
// shape, which the sd-bus row shares. Its destructor shuts every connection down and
// joins the threads.
class ThreadPerConnection : public Endpoint {
  public:
    ThreadPerConnection(const std::string& name, std::function<void(int fd)> serve);
    ~ThreadPerConnection() override;
    ThreadPerConnection(const ThreadPerConnection&) = delete;
    ThreadPerConnection& operator=(const ThreadPerConnection&) = delete;

  protected:
    const std::string& GetPath() const { return path; }

  private:
    std::string path;
    int listener;
    std::thread acceptor;
    std::mutex mutex;
    std::vector<int> connections;
    std::vector<std::thread> servers;
};

// The floor: blocking Unix stream sockets, a thread per connection echoing the framed
// answer for each framed request, nothing parsed (RpcFloor.cpp).
std::unique_ptr<Endpoint> MakeFloor();
// The library's transport: its connections, event loop and framing (the server side
// of RequestServer without parsing or dispatch) answering each text with the
// pre-built answer; the client writes and frames through the library's stream socket
// (RpcTransport.cpp).
std::unique_ptr<Endpoint> MakeTransport();
// The whole call: Client::Call of RequestFields, RequestServer, a handler that
// responds, the answer parsed (RpcCall.cpp).
std::unique_ptr<Endpoint> MakeWholeCall();
// nng req/rep and ZeroMQ REQ/REP over ipc://, echoing the pre-built texts
// (RpcNng.cpp, RpcZmq.cpp).
std::unique_ptr<Endpoint> MakeNng();
std::unique_ptr<Endpoint> MakeZmq();
// sd-bus peer to peer over a listening Unix socket, no bus daemon: a method taking and
// returning a string, the pre-built texts (RpcSdBus.cpp).
std::unique_ptr<Endpoint> MakeSdBus();
// Boost.Asio servers in the two shapes an event loop from a library allows, each
// echoing the framed answer to the floor's blocking client (RpcAsio.cpp):
// io_context::run on five threads (whoever takes an event runs the handler after waking
// another to wait), and one I/O thread handing each request to a pool of four.
std::unique_ptr<Endpoint> MakeAsioPool();
std::unique_ptr<Endpoint> MakeAsioHandOff();

// The floor's blocking client for an endpoint that answers framed texts at `path`.
std::unique_ptr<RoundTrip> BlockingClient(const std::string& path);

}  // namespace zarl::bench::rpc
