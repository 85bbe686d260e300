// The library's transport alone: the server side of RequestServer (connections, event
// loop run by every pool thread, framing, answers written from the answering thread)
// with a sink that answers each text with the pre-built answer, nothing parsed; the
// client writes the framed request and frames the answer through the library's
// StreamSocket and frame reader. Built from the library's own sources.

#include <chrono>
#include <stdexcept>

#include <zarl/util/StreamSocket.h>

#include "FrameReader.h"
#include "Rpc.h"
#include "ServerTransport.h"

namespace zarl::bench::rpc {

namespace {

using core::detail::ConnectionPtr;

// The handler's part: run on the pool thread that read the text, as a handler is.
class EchoWork : public core::detail::Work {
  public:
    explicit EchoWork(ConnectionPtr connection) : connection(std::move(connection)) {}
    void Run() noexcept override {
        connection->Send(AnswerText());
        connection->EndRequest();
    }
    void Cancel() noexcept override { connection->EndRequest(); }

  private:
    ConnectionPtr connection;
};

class EchoSink : public core::detail::TextSink {
  public:
    std::unique_ptr<core::detail::Work> OnText(const ConnectionPtr& connection,
                                               std::string_view /*text*/) override {
        connection->BeginRequest();
        return std::make_unique<EchoWork>(connection);
    }
    void OnOversized(const ConnectionPtr& connection, std::string_view /*head*/) override {
        connection->Close("oversized");
    }
};

class TransportTrip : public RoundTrip {
  public:
    explicit TransportTrip(const std::string& path)
        : socket(util::StreamSocket::Connect(path, std::chrono::seconds(5))), input(1 << 20) {}
    void Once() override {
        const std::string& request = FramedRequest();
        socket.Write(request.data(), static_cast<unsigned int>(request.size()));
        while (!input.Next()) {
            const core::detail::FrameReader::Space space = input.GetSpace();
            const unsigned int count =
                socket.Read(space.data, static_cast<unsigned int>(space.size));
            if (count == 0) {
                throw std::runtime_error("transport: the server closed the connection");
            }
            input.Commit(count);
        }
    }

  private:
    util::StreamSocket socket;
    core::detail::FrameReader input;
};

class Transport : public Endpoint {
  public:
    Transport()
        : path(SocketPath("transport")),
          transport(path,
                    core::detail::TransportOptions{0600, 4, std::size_t{1} << 20, 2048, 64,
                                                   std::size_t{1} << 20, std::chrono::minutes(5),
                                                   std::chrono::minutes(5), std::chrono::seconds(2),
                                                   nullptr},
                    std::make_shared<EchoSink>()) {
        transport.Start();
    }
    ~Transport() override {
        transport.BeginStop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        transport.AwaitQuiet(deadline);
        transport.Finish(deadline);
        RemoveSocketPath(path);
    }
    std::unique_ptr<RoundTrip> Connect() override { return std::make_unique<TransportTrip>(path); }

  private:
    std::string path;
    core::detail::ServerTransport transport;
};

}  // namespace

std::unique_ptr<Endpoint> MakeTransport() {
    return std::make_unique<Transport>();
}

}  // namespace zarl::bench::rpc
