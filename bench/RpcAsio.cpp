// Boost.Asio servers for the framed echo, in the two shapes that an event loop from a
// library allows, for comparison with the library's transport:
// - a pool: io_context::run on five threads; the thread that completes a read runs the
//   handler, having woken another thread to wait for events (Asio's scheduler lets one
//   thread at a time wait in epoll);
// - a hand-off: io_context::run on one I/O thread that reads and frames, handing each
//   request to a pool of four threads that write the answer.
// Both write the answer with a plain send() from the thread that has it. The client is
// the floor's blocking client.

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <zarl/core/Protocol.h>

#include "Rpc.h"

namespace zarl::bench::rpc {

namespace {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol;

void SendAnswer(int fd) {
    std::string_view bytes = FramedAnswer();
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// One connection: reads, frames, and hands each request to `onRequest`.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Stream::socket socket, std::function<void(int)> onRequest)
        : socket(std::move(socket)), onRequest(std::move(onRequest)) {}
    void Read() {
        socket.async_read_some(
            asio::buffer(chunk),
            [self = shared_from_this()](boost::system::error_code error, std::size_t count) {
                if (error) {
                    return;
                }
                self->buffer.append(self->chunk, count);
                const std::string_view delimiter(
                    core::ZARL_MESSAGE_DELIMITER,
                    static_cast<std::size_t>(core::ZARL_MESSAGE_DELIMITER_LENGTH));
                for (std::size_t end; (end = self->buffer.find(delimiter)) != std::string::npos;) {
                    self->buffer.erase(0, end + delimiter.size());
                    self->onRequest(self->socket.native_handle());
                }
                self->Read();
            });
    }

  private:
    Stream::socket socket;
    std::function<void(int)> onRequest;
    char chunk[16384];
    std::string buffer;
};

class AsioServer : public Endpoint {
  public:
    // `threads` run the io_context; with `workers` > 0 each request is handed to them.
    AsioServer(int threads, int workers)
        : path(SocketPath("asio")), io(threads), acceptor(io, Stream::endpoint(path)) {
        Accept();
        for (int i = 0; i < workers; ++i) {
            pool.emplace_back([this] {
                std::unique_lock<std::mutex> lock(mutex);
                for (;;) {
                    ready.wait(lock, [this] { return stopping || !queue.empty(); });
                    if (stopping) {
                        return;
                    }
                    const int fd = queue.front();
                    queue.pop_front();
                    lock.unlock();
                    SendAnswer(fd);
                    lock.lock();
                }
            });
        }
        handOff = workers > 0;
        for (int i = 0; i < threads; ++i) {
            runners.emplace_back([this] { io.run(); });
        }
    }
    ~AsioServer() override {
        io.stop();
        for (std::thread& runner : runners) {
            runner.join();
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        ready.notify_all();
        for (std::thread& worker : pool) {
            worker.join();
        }
        RemoveSocketPath(path);
    }
    std::unique_ptr<RoundTrip> Connect() override { return BlockingClient(path); }

  private:
    void Accept() {
        acceptor.async_accept([this](boost::system::error_code error, Stream::socket socket) {
            if (error) {
                return;
            }
            std::make_shared<Session>(std::move(socket), [this](int fd) {
                if (!handOff) {
                    SendAnswer(fd);
                    return;
                }
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    queue.push_back(fd);
                }
                ready.notify_one();
            })->Read();
            Accept();
        });
    }

    std::string path;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    Stream::acceptor acceptor;
    bool handOff = false;
    std::vector<std::thread> runners;
    std::vector<std::thread> pool;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> queue;
    bool stopping = false;
};

}  // namespace

std::unique_ptr<Endpoint> MakeAsioPool() {
    return std::make_unique<AsioServer>(5, 0);
}

std::unique_ptr<Endpoint> MakeAsioHandOff() {
    return std::make_unique<AsioServer>(1, 4);
}

}  // namespace zarl::bench::rpc
