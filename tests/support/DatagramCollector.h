#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zarl/util/BroadcastSocket.h>

namespace zarl::test {

// Receives every datagram sent to 127.0.0.1:`port` on a thread of its own, so the
// kernel's receive buffer never overflows while a test or a child sends a burst.
class DatagramCollector {
  public:
    explicit DatagramCollector(unsigned short port)
        : socket(util::Socket::Address(port, "127.0.0.1")), thread([this] { Run(); }) {
        socket.SetReceiveBufferSize(8 << 20);
    }
    ~DatagramCollector() {
        stopping = true;
        thread.join();
    }
    // Waits until at least `count` datagrams have arrived (for at most 30 s, only
    // against hangs), then returns all that arrived so far.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return datagrams.size() >= count; });
        return datagrams;
    }

  private:
    void Run() {
        for (std::string buffer(65536, '\0'); !stopping;) {
            pollfd entry{socket.GetDescriptor(), POLLIN, 0};
            if (::poll(&entry, 1, 20) == 1) {
                const unsigned size = socket.Read(buffer.data(), 65536);
                const std::lock_guard<std::mutex> lock(mutex);
                datagrams.emplace_back(buffer, 0, size);
                arrived.notify_all();
            }
        }
    }

    util::ServerBroadcastSocket socket;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> datagrams;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace zarl::test
