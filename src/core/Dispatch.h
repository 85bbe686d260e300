#pragma once

// What the request server does with the texts its connections read: parse, find the
// handler, and keep track of every request until it is answered. Internal to
// libzarlcore.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <zarl/core/Answer.h>
#include <zarl/core/Message.h>
#include <zarl/core/RequestServer.h>

#include "ServerTransport.h"

namespace zarl::core::detail {

class Dispatch;

// One request handed to a handler, from its arrival until its answer went out. Shared
// by the Answer and the dispatch's list of those in flight.
struct Exchange : std::enable_shared_from_this<Exchange> {
    Exchange(std::shared_ptr<Dispatch> dispatch, ConnectionPtr connection, Message request);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends `text` as the answer unless one was given: false (and the text dropped)
    // when one was.
    bool Deliver(std::string_view text);
    // A failed response with `reason`, unless an answer was given; a reason that a
    // failed response cannot carry is replaced by one that it can.
    bool DeliverFailure(const std::string& reason);

    // An Answer for a handler.
    static Answer MakeAnswer(std::shared_ptr<Exchange> exchange) {
        return Answer(std::move(exchange));
    }

    const std::shared_ptr<Dispatch> dispatch;
    const ConnectionPtr connection;
    const Message request;
    std::atomic<bool> answered{false};
    // In the dispatch's list of requests in flight.
    Exchange* previous = nullptr;
    Exchange* next = nullptr;
};

// The request layer of a RequestServer.
class Dispatch : public TextSink, public std::enable_shared_from_this<Dispatch> {
  public:
    using Handler = RequestServer::Handler;

    Dispatch(std::string path, std::size_t maxRequestSize);

    // Registration, before the server starts.
    void Add(const std::string& subsystem, const std::string& requestName, Handler handler);
    void AddOthers(Handler handler);

    std::unique_ptr<Work> OnText(const ConnectionPtr& connection, std::string_view text) override;
    void OnOversized(const ConnectionPtr& connection, std::string_view head) override;

    // Gives every request still in flight a failed response saying the server stopped.
    void FailInFlight();

    void Register(Exchange& exchange);
    void Unregister(Exchange& exchange) noexcept;

    struct Counters {
        std::atomic<std::uint64_t> requests{0}, malformed{0}, unknown{0}, handlerFailures{0},
            unanswered{0}, failedAtStop{0}, dropped{0};
    };
    Counters counters;
    const std::string path;

  private:
    // Answers `text`, which is not a request that can be served, with a failed response
    // giving `why` when its attributes can be read; else closes the connection.
    void Refuse(const ConnectionPtr& connection, std::string_view text, const std::string& why,
                const Message* parsed);

    const std::size_t maxRequestSize;
    std::unordered_map<std::string, std::unordered_map<std::string, Handler>> handlers;
    Handler others;

    std::mutex inFlightMutex;
    Exchange* first = nullptr;  // the requests in flight, a list through Exchange
};

}  // namespace zarl::core::detail
