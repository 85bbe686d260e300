#pragma once

#include <list>
#include <memory>
#include <string>

#include <zarl/core/Export.h>
#include <zarl/core/Message.h>
#include <zarl/util/StreamSocket.h>

namespace zarl::core {

namespace detail {
struct Exchange;
}

// The duty to answer one request that a RequestServer received, handed to its handler.
// The handler answers at once, or moves the Answer away and answers later from any
// thread (one thread at a time: an Answer is a value, not shared).
//
// Each answer goes out framed on the connection the request came on, as soon as it is
// given; answers of one connection may leave in any order, each carrying its request's
// sequence number. An Answer destroyed without an answer sends a failed response
// saying that no answer was given, so no caller waits in vain.
//
// When the connection has gone, or the server has stopped and failed the request
// itself, an answer is dropped without a word (counted in ServerStats). Movable, not
// copyable; a moved-from Answer may only be destroyed or assigned to.
class ZARL_CORE_API Answer {
  public:
    Answer(Answer&& other) noexcept;
    Answer& operator=(Answer&& other) noexcept;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    // Sends the failed response "no answer was given" when none was.
    ~Answer();

    // The request as ParseMessage read it.
    const Message& GetRequest() const;
    // Who sent it, as the kernel recorded when the connection was made.
    const util::PeerCredentials& GetPeer() const;

    // Answers with a response carrying the request's six attributes (see MakeResponse):
    // `content` in the string form, or `items` in the list form. Throws
    // zarl::util::Exception when a value cannot be carried (see ZARLResponse) or when
    // the request was already answered through this object; the request then stays
    // unanswered.
    void Respond(const std::string& status, const std::string& message,
                 const std::string& content = "");
    void Respond(const std::string& status, const std::string& message,
                 const std::list<std::string>& items);

    // Answers with a failed response giving `message` as the reason. Throws as
    // Respond does.
    void Fail(const std::string& message);

    // True until an answer was given through this object.
    bool IsPending() const noexcept;

  private:
    // Internal, so kept out of the exported symbols.
    friend struct detail::Exchange;
    __attribute__((visibility("hidden"))) explicit Answer(
        std::shared_ptr<detail::Exchange> exchange) noexcept;
    // Throws unless an answer may still be given through this object.
    __attribute__((visibility("hidden"))) detail::Exchange& Require(const char* operation) const;
    __attribute__((visibility("hidden"))) void Give(const std::string& text);

    std::shared_ptr<detail::Exchange> exchange;
    bool answered = false;
};

}  // namespace zarl::core
