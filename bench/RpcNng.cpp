// nng req/rep over ipc://: a rep socket on a thread of its own echoes the pre-built
// answer for each request; the client is a req socket. Neither side parses anything.

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <stdexcept>
#include <thread>

#include "Rpc.h"

namespace zarl::bench::rpc {

namespace {

// nng returns 0 on success and an error code otherwise, which is turned into an exception with
// nng's text for it.
void Check(int result, const char* what) {
    if (result != 0) {
        throw std::runtime_error(std::string("nng: ") + what + ": " + nng_strerror(result));
    }
}

class NngTrip : public RoundTrip {
  public:
    explicit NngTrip(const std::string& url) {
        Check(nng_req0_open(&socket), "nng_req0_open");
        Check(nng_dial(socket, url.c_str(), nullptr, 0), "nng_dial");
    }
    ~NngTrip() override { nng_close(socket); }
    void Once() override {
        const std::string& request = RequestText();
        // The const_cast only satisfies the non-const parameter of nng_send.
        Check(nng_send(socket, const_cast<char*>(request.data()), request.size(), 0), "nng_send");
        // The size is in and out: the buffer's capacity goes in, and the received length comes
        // back, but it is never read.
        std::size_t size = sizeof buffer;
        Check(nng_recv(socket, buffer, &size, 0), "nng_recv");
    }

  private:
    nng_socket socket{};
    // Reused for every answer; its contents are never looked at.
    char buffer[4096]{};
};

class Nng : public Endpoint {
  public:
    Nng() : path(SocketPath("nng")), url("ipc://" + path) {
        Check(nng_rep0_open(&socket), "nng_rep0_open");
        Check(nng_listen(socket, url.c_str(), nullptr, 0), "nng_listen");
        // A rep socket alternates strictly, so each received request is followed by exactly one
        // send before the next receive.
        server = std::thread([this] {
            char buffer[4096];
            for (;;) {
                std::size_t size = sizeof buffer;
                if (nng_recv(socket, buffer, &size, 0) != 0) {
                    return;  // closed
                }
                const std::string& answer = AnswerText();
                if (nng_send(socket, const_cast<char*>(answer.data()), answer.size(), 0) != 0) {
                    return;
                }
            }
        });
    }
    ~Nng() override {
        // Closing first makes the thread's blocked nng_recv fail so it returns; joining before
        // that would wait forever.
        nng_close(socket);
        server.join();
        RemoveSocketPath(path);
    }
    std::unique_ptr<RoundTrip> Connect() override { return std::make_unique<NngTrip>(url); }

  private:
    std::string path;
    std::string url;
    nng_socket socket{};
    std::thread server;
};

}  // namespace

std::unique_ptr<Endpoint> MakeNng() {
    return std::make_unique<Nng>();
}

}  // namespace zarl::bench::rpc
