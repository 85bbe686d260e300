// The whole call: a Client builds the request from RequestFields, sends it, and parses
// the answer; the RequestServer parses the request, and its handler responds with the
// answer's content through MakeResponse.

#include <chrono>

#include <zarl/core/Client.h>
#include <zarl/core/RequestServer.h>

#include "Rpc.h"
#include "Workload.h"

namespace zarl::bench::rpc {

namespace {

class CallTrip : public RoundTrip {
  public:
    explicit CallTrip(const std::string& path) : client(path) {
        const RequestValues v;
        fields = {v.subsystem,  v.requestName, v.requester,          "",
                  v.mountPoint, v.path,        v.content + v.content};
    }
    void Once() override { (void)client.Call(fields, std::chrono::seconds(10)); }

  private:
    core::Client client;
    core::RequestFields fields;
};

class WholeCall : public Endpoint {
  public:
    WholeCall() : path(SocketPath("call")), server(path, Options()) {
        server.Handle("Volume", "Mount",
                      [](core::Answer& answer) { answer.Respond("ok", "", AnswerContent()); });
        server.Start();
    }
    ~WholeCall() override {
        server.Stop();
        RemoveSocketPath(path);
    }
    std::unique_ptr<RoundTrip> Connect() override { return std::make_unique<CallTrip>(path); }

  private:
    static core::ServerOptions Options() {
        core::ServerOptions options;
        options.maxConnections = 2048;
        return options;
    }
    std::string path;
    core::RequestServer server;
};

}  // namespace

std::unique_ptr<Endpoint> MakeWholeCall() {
    return std::make_unique<WholeCall>();
}

}  // namespace zarl::bench::rpc
