/*
 * CallError is an Exception that carries a Reason, and ReasonName gives each Reason the short text
 * that the client puts before the cause in its messages.
 */
#include <zarl/core/CallError.h>

#include <utility>

namespace zarl::core {

CallError::CallError(Reason reason, std::string description)
    : util::Exception(std::move(description)), reason(reason) {}

const char* CallError::ReasonName(Reason reason) noexcept {
    switch (reason) {
        case Reason::kTimeout:
            return "timeout";
        case Reason::kUnreachable:
            return "unreachable";
        case Reason::kConnectionLost:
            return "connection lost";
        case Reason::kMalformedAnswer:
            return "malformed answer";
        case Reason::kAnswerTooLarge:
            return "answer too large";
        case Reason::kSequenceNumberInUse:
            return "sequence number in use";
        case Reason::kTooManyCalls:
            return "too many calls";
        case Reason::kClientClosed:
            // kClientClosed breaks out to the return after the switch, which also names any value
            // outside the enumeration, so a name is always returned.
            break;
    }
    return "client closed";
}

}  // namespace zarl::core
