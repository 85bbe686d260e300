// ZeroMQ REQ/REP over ipc://: a REP socket on a thread of its own echoes the pre-built
// answer for each request; the client is a REQ socket. Neither side parses anything.

#include <zmq.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "Rpc.h"

namespace zarl::bench::rpc {

namespace {

// ZeroMQ signals failure through the return value and zmq_errno, so the caller passes the success
// test and its failure is turned into an exception.
void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("zmq: ") + what + ": " + zmq_strerror(zmq_errno()));
    }
}

class ZmqTrip : public RoundTrip {
  public:
    // The socket is made in the endpoint's context, which must outlive it: zmq_ctx_term in the
    // endpoint's destructor waits until every socket of the context is closed.
    ZmqTrip(void* context, const std::string& url) : socket(zmq_socket(context, ZMQ_REQ)) {
        Check(socket != nullptr, "zmq_socket");
        Check(zmq_connect(socket, url.c_str()) == 0, "zmq_connect");
    }
    ~ZmqTrip() override {
        // A linger of zero makes close discard unsent messages, so terminating the context does
        // not wait on them.
        const int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(socket);
    }
    void Once() override {
        const std::string& request = RequestText();
        Check(zmq_send(socket, request.data(), request.size(), 0) >= 0, "zmq_send");
        // zmq_recv cuts a longer message to the buffer's size, which the answer text is expected
        // to fit.
        Check(zmq_recv(socket, buffer, sizeof buffer, 0) >= 0, "zmq_recv");
    }

  private:
    void* socket;
    char buffer[4096]{};
};

class Zmq : public Endpoint {
  public:
    Zmq() : path(SocketPath("zmq")), url("ipc://" + path), context(zmq_ctx_new()) {
        Check(context != nullptr, "zmq_ctx_new");
        void* socket = zmq_socket(context, ZMQ_REP);
        Check(socket != nullptr, "zmq_socket");
        Check(zmq_bind(socket, url.c_str()) == 0, "zmq_bind");
        // A ZeroMQ socket is used from one thread at a time, and after the bind only this thread
        // touches it.
        server = std::thread([socket] {
            char buffer[4096];
            const std::string& answer = AnswerText();
            // REP must alternate receive and send; the loop ends when either fails.
            while (zmq_recv(socket, buffer, sizeof buffer, 0) >= 0 &&
                   zmq_send(socket, answer.data(), answer.size(), 0) >= 0) {
            }
            const int linger = 0;
            zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
            zmq_close(socket);  // ETERM: the context is being shut down
        });
    }
    ~Zmq() override {
        // Shutdown makes the server's blocking calls fail with ETERM, so its loop ends and it
        // closes its socket; it is joined before zmq_ctx_term, which waits for that close.
        zmq_ctx_shutdown(context);
        server.join();
        zmq_ctx_term(context);
        RemoveSocketPath(path);
    }
    std::unique_ptr<RoundTrip> Connect() override {
        return std::make_unique<ZmqTrip>(context, url);
    }

  private:
    std::string path;
    std::string url;
    void* context;
    std::thread server;
};

}  // namespace

std::unique_ptr<Endpoint> MakeZmq() {
    return std::make_unique<Zmq>();
}

}  // namespace zarl::bench::rpc
