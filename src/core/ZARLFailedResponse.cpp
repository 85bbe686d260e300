/*
 * Writes a failed-response message into the object's stream. Both constructors end in
 * PutFailedResponse, which opens a tag whose attributes are the request's identifying fields, the
 * fixed kFailedStatus and the message. It then ends that tag at once, with no body. The second
 * constructor first builds the message from a printf-style format and its arguments.
 */
#include <zarl/core/ZARLFailedResponse.h>

#include <cstdarg>

#include "MessageText.h"

namespace zarl::core {

using namespace detail;

namespace {

void PutFailedResponse(std::ostringstream& stream, const std::string& subsystem,
                       const std::string& requestName, const std::string& requester,
                       const std::string& sequenceNumber, const std::string& mountPoint,
                       const std::string& path, const std::string& message) {
    // Text gathers the whole message, and MoveTo then hands it to the stream in one step.
    Text out;
    out.PutStartTag<kFailedResponseText>({subsystem, requestName, requester, sequenceNumber,
                                          mountPoint, path, kFailedStatus, message});
    // Nothing follows this tag: unlike requests and responses, a failed response has no content,
    // no items and no separate closing tag.
    out.Put(kQuoteEmptyElement);
    out.MoveTo(stream);
}

}  // namespace

ZARLFailedResponse::ZARLFailedResponse(const std::string& subsystem, const std::string& requestName,
                                       const std::string& requester,
                                       const std::string& sequenceNumber,
                                       const std::string& mountPoint, const std::string& path,
                                       const std::string& message) {
    PutFailedResponse(stream, subsystem, requestName, requester, sequenceNumber, mountPoint, path,
                      message);
}

ZARLFailedResponse::ZARLFailedResponse(const std::string& subsystem, const std::string& requestName,
                                       const std::string& requester,
                                       const std::string& sequenceNumber,
                                       const std::string& mountPoint, const std::string& path,
                                       const char* format, ...) {
    std::string message;
    va_list args;
    va_start(args, format);
    // Every va_start needs a matching va_end, so the catch ends the argument list before
    // rethrowing the exception unchanged.
    try {
        // Consumes args. The message is only formatted here, so a formatting failure leaves the
        // stream untouched.
        message = util::FormatStringHelper(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    PutFailedResponse(stream, subsystem, requestName, requester, sequenceNumber, mountPoint, path,
                      message);
}

}  // namespace zarl::core
