#pragma once

// For the server and client tests: a RequestServer whose answers the test can keep and
// give later.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <zarl/core/RequestServer.h>

#include "support/TestSupport.h"

namespace zarl::test {

// A RequestServer at a fresh path, started by the test once its handlers are in. It
// answers Mount with ok at once and keeps each Slow request's Answer in `kept`.
struct Served {
    using Options = core::ServerOptions;
    explicit Served(const std::function<void(Options&)>& set = [](Options&) {})
        : server(path, [&] {
              Options options;
              set(options);
              return options;
          }()) {
        server.Handle("Volume", "Mount", [](core::Answer& a) { a.Respond("ok", ""); });
        server.Handle("Volume", "Slow", [this](core::Answer& a) {
            const std::lock_guard<std::mutex> lock(mutex);
            kept.push_back(std::move(a));
        });
    }
    // Whether `count` answers are kept within the 30 s of Eventually.
    bool Await(std::size_t count) {
        return Eventually([&] {
            const std::lock_guard<std::mutex> lock(mutex);
            return kept.size() >= count;
        });
    }
    ScratchDir dir;
    const std::string path = dir / "s.socket";
    core::RequestServer server;
    std::mutex mutex;
    std::vector<core::Answer> kept;  // destroyed before the server
};

}  // namespace zarl::test
