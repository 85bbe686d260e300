#pragma once

// For the server and client tests: a hand-driven end of a framed connection, which
// writes texts with their delimiters and reads the texts that come back with nothing of
// the library between (but the socket and the framer), and a server driven by hand.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <zarl/core/Client.h>
#include <zarl/core/MessageFramer.h>
#include <zarl/core/Protocol.h>
#include <zarl/core/ZARLRequest.h>
#include <zarl/util/StreamListener.h>
#include <zarl/util/StreamSocket.h>

namespace zarl::test {

inline std::string Framed(const std::string& text) {
    return text + std::string(core::ZARL_MESSAGE_DELIMITER,
                              static_cast<std::size_t>(core::ZARL_MESSAGE_DELIMITER_LENGTH));
}

// A request of Subsystem "Volume" from "cli" on /shares/a and docs.
inline std::string Request(const std::string& name, const std::string& sequence,
                           const std::string& content = "") {
    return core::ZARLRequest("Volume", name, "cli", sequence, "/shares/a", "docs", content).str();
}

// The same for a Client's call.
inline core::RequestFields Fields(const std::string& name, const std::string& sequence = "",
                                  const std::string& content = "") {
    return {"Volume", name, "cli", sequence, "/shares/a", "docs", content};
}

class FramedPeer {
  public:
    explicit FramedPeer(util::StreamSocket connected) : socket(std::move(connected)) {}
    explicit FramedPeer(const std::string& path)
        : socket(util::StreamSocket::Connect(path, std::chrono::seconds(5))) {}

    void Send(const std::string& text) { Raw(Framed(text)); }
    void Raw(const std::string& bytes) {
        socket.Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
    }
    // Sends `text` and reads the next text.
    std::optional<std::string> Exchange(const std::string& text) {
        Send(text);
        return Next();
    }

    // The next text, or nothing at the end of the stream (or a reset); also nothing
    // after 30 s, which only guards against a hang.
    std::optional<std::string> Next() {
        for (;;) {
            if (std::optional<std::string> text = framer.Next()) {
                return text;
            }
            char buffer[65536];
            std::optional<unsigned int> count;
            try {
                count = socket.Read(buffer, sizeof buffer, std::chrono::seconds(30));
            } catch (const util::Exception&) {
                count = 0;  // reset: closed with bytes of ours unread
            }
            if (!count || *count == 0) {
                ended = count.has_value();
                return std::nullopt;
            }
            framer.Feed(std::string_view(buffer, *count));
        }
    }

    // Whether the other end closes the connection (after whatever texts come) within
    // the 30 s of Next.
    bool Closed() {
        while (Next()) {
        }
        return ended;
    }

    util::StreamSocket socket;

  private:
    core::MessageFramer framer;
    bool ended = false;
};

// A server driven by hand: accepts connections one after the other and gives each to
// `serve` on a thread of its own.
class HandServer {
  public:
    HandServer(const std::string& path, std::function<void(FramedPeer&)> serve)
        : listener(path), thread([this, serve = std::move(serve)] {
              while (!stop) {
                  if (std::optional<util::StreamSocket> socket = listener.Accept()) {
                      FramedPeer peer(std::move(*socket));
                      serve(peer);
                  } else {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
              }
          }) {}
    ~HandServer() {
        stop = true;
        thread.join();
    }
    HandServer(const HandServer&) = delete;
    HandServer& operator=(const HandServer&) = delete;

  private:
    util::StreamListener listener;
    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace zarl::test
