#pragma once

#include <string>

#include <zarl/core/Export.h>
#include <zarl/util/Exception.h>

namespace zarl::core {

// Why a Client's call got no answer. A response and a failed response are answers, not
// errors: Call returns them (Message::IsFailedResponse tells them apart).
class ZARL_CORE_API CallError : public util::Exception {
  public:
    enum class Reason {
        kTimeout,              // no answer within the timeout (a late one is dropped)
        kUnreachable,          // no server could be connected to at the path
        kConnectionLost,       // the connection ended with the call in flight
        kMalformedAnswer,      // the answer to the call is not a response
        kAnswerTooLarge,       // the answer to the call exceeds ClientOptions::maxAnswerSize
        kSequenceNumberInUse,  // a call with that sequence number is in flight
        kTooManyCalls,         // ClientOptions::maxCallsInFlight calls are in flight
        kClientClosed,         // the Client was destroyed with the call in flight
    };

    CallError(Reason reason, std::string description);

    Reason GetReason() const noexcept { return reason; }

    // "timeout", "unreachable", "connection lost", ...: the reason in words.
    static const char* ReasonName(Reason reason) noexcept;

  private:
    Reason reason;
};

}  // namespace zarl::core
