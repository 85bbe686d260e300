// The floor of the request/response benchmarks: a blocking Unix stream socket ping-pong
// of the same framed texts, a thread per connection, nothing parsed. Also the texts and
// the blocking client that the other transports' rows share.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <zarl/core/MakeResponse.h>
#include <zarl/core/Protocol.h>
#include <zarl/core/ZARLRequest.h>

#include "Rpc.h"
#include "Workload.h"

namespace zarl::bench::rpc {

namespace {

// A view over the library's delimiter with its stated length, so it need not end in a null byte;
// it is used both to find frame ends and to append to the texts.
const std::string_view kDelimiter(core::ZARL_MESSAGE_DELIMITER,
                                  static_cast<std::size_t>(core::ZARL_MESSAGE_DELIMITER_LENGTH));

// A request of the usual values with content that brings it to about 300 bytes.
std::string BuildRequest() {
    const RequestValues v;
    // Unlike the texts that the library's Client builds, this one carries the workload's sequence
    // number, and its content is the usual content twice.
    return core::ZARLRequest(v.subsystem, v.requestName, v.requester, v.sequenceNumber,
                             v.mountPoint, v.path, v.content + v.content)
        .str();
}

// Sends until every byte is out, because a stream send may take only part; for example, if 200 of
// 300 bytes go, the next loop sends the last 100.
void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the whole benchmark process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error("floor: send failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Reads until `buffer` holds a delimiter and drops what comes up to and with it;
// false at the end of the stream.
bool ReadFramed(int fd, std::string& buffer) {
    for (;;) {
        // The buffer is searched before reading, because an earlier recv may have brought more
        // than one frame; only the first frame is dropped, and what follows it waits for the next
        // call.
        const std::size_t end = buffer.find(kDelimiter);
        if (end != std::string::npos) {
            buffer.erase(0, end + kDelimiter.size());
            return true;
        }
        char chunk[4096];
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        // An orderly close (0) and an error (negative) both count as the end of the stream for the
        // caller.
        if (received <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(received));
    }
}

class BlockingTrip : public RoundTrip {
  public:
    explicit BlockingTrip(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most one byte less than sun_path is copied, so the zeroed last byte keeps the path
        // null-terminated.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            throw std::runtime_error("blocking client: cannot connect to " + path);
        }
    }
    ~BlockingTrip() override { ::close(fd); }
    void Once() override {
        // The buffer is a member so that bytes read past one answer's delimiter count toward the
        // next call.
        WriteAll(fd, FramedRequest());
        if (!ReadFramed(fd, buffer)) {
            throw std::runtime_error("blocking client: the server closed the connection");
        }
    }

  private:
    int fd;
    std::string buffer;
};

class Floor : public ThreadPerConnection {
  public:
    Floor()
        : ThreadPerConnection("floor", [](int fd) {
              // One buffer per connection: its thread answers each framed request with the fixed
              // answer until the client closes or the destructor shuts the socket down, which
              // makes recv return 0.
              std::string buffer;
              while (ReadFramed(fd, buffer)) {
                  WriteAll(fd, FramedAnswer());
              }
          }) {}
    std::unique_ptr<RoundTrip> Connect() override { return BlockingClient(GetPath()); }
};

}  // namespace

const std::string& RequestText() {
    // A function-local static is built once, on first use, with initialisation safe across
    // threads; every later call returns the same string.
    static const std::string text = BuildRequest();
    return text;
}

const std::string& AnswerContent() {
    static const std::string content = RequestValues().content + RequestValues().content;
    return content;
}

const std::string& AnswerText() {
    static const std::string text =
        core::MakeResponse(core::ParseMessage(RequestText()), "ok", "", AnswerContent()).str();
    return text;
}

const std::string& FramedRequest() {
    static const std::string text = RequestText() + std::string(kDelimiter);
    return text;
}

const std::string& FramedAnswer() {
    static const std::string text = AnswerText() + std::string(kDelimiter);
    return text;
}

ThreadPerConnection::ThreadPerConnection(const std::string& name, std::function<void(int fd)> serve)
    : path(SocketPath(name)), listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        throw std::runtime_error(name + ": cannot listen at " + path);
    }
    // The loop ends only when accept4 fails, which the destructor causes by shutting the listener
    // down; the mutex guards the two lists while connections are accepted.
    acceptor = std::thread([this, serve = std::move(serve)] {
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            const std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(fd);
            servers.emplace_back(serve, fd);
        }
    });
}

ThreadPerConnection::~ThreadPerConnection() {
    ::shutdown(listener, SHUT_RDWR);  // ends the accept
    // Joining the acceptor first means the lists no longer change, so they are read below without
    // the lock. Shutting each connection down ends its serving thread's recv, and descriptors are
    // closed only after every thread is joined, so no thread works on a closed or reused number.
    acceptor.join();
    for (const int fd : connections) {
        ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& server : servers) {
        server.join();
    }
    for (const int fd : connections) {
        ::close(fd);
    }
    ::close(listener);
    RemoveSocketPath(path);
}

std::string SocketPath(const std::string& name) {
    // mkdtemp replaces the Xs and creates a new directory, so each endpoint gets a path of its
    // own; the socket file itself is created later by bind.
    char pattern[] = "/tmp/zarl-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return std::string(pattern) + "/" + name + ".socket";
}

void RemoveSocketPath(const std::string& path) {
    std::error_code ignored;
    // Removes the whole directory with the socket file in it; errors are ignored, so a path that
    // is already gone is not a failure.
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
}

std::unique_ptr<RoundTrip> BlockingClient(const std::string& path) {
    return std::make_unique<BlockingTrip>(path);
}

std::unique_ptr<Endpoint> MakeFloor() {
    return std::make_unique<Floor>();
}

}  // namespace zarl::bench::rpc
