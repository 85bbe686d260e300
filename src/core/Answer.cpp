/*
 * Answer holds one request's exchange and lets it be answered at most once through it. Respond and
 * Fail build a response text from the request and pass it to Give. Require guards every reply
 * against a moved-from or already answered Answer. A move carries both the exchange and the
 * answered flag, leaving the source empty. The destructor of an Answer still pending sends a
 * failure response in its place.
 */
#include <zarl/core/Answer.h>

#include <utility>

#include <zarl/core/MakeResponse.h>
#include <zarl/util/Exception.h>

#include "Dispatch.h"
#include "MessageText.h"

namespace zarl::core {

Answer::Answer(std::shared_ptr<detail::Exchange> exchange) noexcept
    : exchange(std::move(exchange)) {}

Answer::Answer(Answer&& other) noexcept
    : exchange(std::move(other.exchange)), answered(std::exchange(other.answered, false)) {}

Answer& Answer::operator=(Answer&& other) noexcept {
    if (this != &other) {
        // The old state moves into a temporary that is destroyed at the end of this block, so a
        // request still pending here is failed before the new one takes its place; the self-check
        // spares an Answer from failing its own request.
        Answer old(std::move(*this));  // answers the request this one held, if it must
        exchange = std::move(other.exchange);
        answered = std::exchange(other.answered, false);
    }
    return *this;
}

Answer::~Answer() {
    if (IsPending()) {
        try {
            // The unanswered count grows only when DeliverFailure returns true.
            if (exchange->DeliverFailure("no answer was given")) {
                ++exchange->dispatch->counters.unanswered;
            }
        } catch (...) {
            // No memory for the failed response: the caller's timeout ends its wait.
        }
    }
}

detail::Exchange& Answer::Require(const char* operation) const {
    if (!exchange) {
        throw util::Exception(std::string("Answer::") + operation +
                              ": this Answer was moved from; it holds no request");
    }
    if (answered) {
        throw util::Exception(std::string("Answer::") + operation + ": the request " +
                              exchange->request.Get("SequenceNumber") +
                              " was answered through this Answer already");
    }
    return *exchange;
}

const Message& Answer::GetRequest() const {
    if (!exchange) {
        throw util::Exception(
            "Answer::GetRequest: this Answer was moved from; it holds no request");
    }
    return exchange->request;
}

const util::PeerCredentials& Answer::GetPeer() const {
    if (!exchange) {
        throw util::Exception("Answer::GetPeer: this Answer was moved from; it holds no request");
    }
    return exchange->connection->GetPeer();
}

void Answer::Respond(const std::string& status, const std::string& message,
                     const std::string& content) {
    Give(detail::ResponseTextTo(Require("Respond").request, status, message, content));
}

void Answer::Respond(const std::string& status, const std::string& message,
                     const std::list<std::string>& items) {
    Give(MakeResponse(Require("Respond").request, status, message, items).str());
}

void Answer::Fail(const std::string& message) {
    Give(MakeFailedResponse(Require("Fail").request, message).str());
}

bool Answer::IsPending() const noexcept {
    return exchange && !answered;
}

void Answer::Give(const std::string& text) {
    // This is set before Deliver, so a Deliver that throws still leaves the Answer answered, and
    // the destructor sends no second, failed response.
    answered = true;
    exchange->Deliver(text);
}

}  // namespace zarl::core
