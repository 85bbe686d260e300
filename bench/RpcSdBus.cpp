// sd-bus peer to peer, no bus daemon: a method taking and returning a string, the
// pre-built texts as its argument and its result. The server listens on a Unix socket
// and serves each connection with a bus object of its own (sd_bus_set_server) on a
// thread of its own; the client's bus connects to the socket's address without a
// Hello. Both sides marshal and unmarshal the D-Bus messages, as a call over the bus
// library does; nothing parses the texts.

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Rpc.h"

namespace zarl::bench::rpc {

namespace {

constexpr const char* kObject = "/zarl/bench";
constexpr const char* kInterface = "zarl.bench.Echo";

void Check(int result, const char* what) {
    if (result < 0) {
        throw std::runtime_error(std::string("sd-bus: ") + what + ": " + std::strerror(-result));
    }
}

int Echo(sd_bus_message* call, void* /*data*/, sd_bus_error* /*error*/) {
    const char* request = nullptr;
    const int read = sd_bus_message_read(call, "s", &request);
    if (read < 0) {
        return read;
    }
    return sd_bus_reply_method_return(call, "s", AnswerText().c_str());
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Call", "s", "s", Echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

class SdBusTrip : public RoundTrip {
  public:
    explicit SdBusTrip(const std::string& path) {
        Check(sd_bus_new(&bus), "sd_bus_new");
        Check(sd_bus_set_address(bus, ("unix:path=" + path).c_str()), "sd_bus_set_address");
        Check(sd_bus_start(bus), "sd_bus_start");
    }
    ~SdBusTrip() override { sd_bus_flush_close_unref(bus); }
    SdBusTrip(const SdBusTrip&) = delete;
    SdBusTrip& operator=(const SdBusTrip&) = delete;
    void Once() override {
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its compound literal
        sd_bus_message* reply = nullptr;
        const int called = sd_bus_call_method(bus, nullptr, kObject, kInterface, "Call", &error,
                                              &reply, "s", RequestText().c_str());
        sd_bus_error_free(&error);
        Check(called, "sd_bus_call_method");
        const char* answer = nullptr;
        const int read = sd_bus_message_read(reply, "s", &answer);
        sd_bus_message_unref(reply);
        Check(read, "sd_bus_message_read");
    }

  private:
    sd_bus* bus = nullptr;
};

// Serves one accepted connection until it ends; the bus owns its own duplicate of the
// descriptor, so the endpoint can shut the socket down under it at any time.
void Serve(int fd) {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    sd_id128_t id;
    try {
        Check(sd_id128_randomize(&id), "sd_id128_randomize");
        Check(sd_bus_new(&bus), "sd_bus_new");
        const int own = ::dup(fd);
        Check(own < 0 ? -errno : sd_bus_set_fd(bus, own, own), "sd_bus_set_fd");
        Check(sd_bus_set_server(bus, 1, id), "sd_bus_set_server");
        Check(sd_bus_add_object_vtable(bus, &slot, kObject, kInterface, kVtable, nullptr),
              "sd_bus_add_object_vtable");
        Check(sd_bus_start(bus), "sd_bus_start");
        for (;;) {
            const int processed = sd_bus_process(bus, nullptr);
            if (processed < 0) {
                break;  // the client has gone, or the endpoint shut the socket down
            }
            if (processed == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) {
                break;
            }
        }
    } catch (const std::exception&) {
        // The client's next call fails and says so.
    }
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(bus);
}

class SdBus : public ThreadPerConnection {
  public:
    SdBus() : ThreadPerConnection("sdbus", Serve) {}
    std::unique_ptr<RoundTrip> Connect() override { return std::make_unique<SdBusTrip>(GetPath()); }
};

}  // namespace

std::unique_ptr<Endpoint> MakeSdBus() {
    return std::make_unique<SdBus>();
}

}  // namespace zarl::bench::rpc
