/*
 * Builds response messages in the object's stream. They have the same shape as requests, with
 * status and message as two extra attributes. The content form is exposed as detail::ResponseText.
 * The list form reuses the same kResponseText tag instead of a separate list tag. It lets the
 * request name decide whether the items land inside the start tag or after it.
 */
#include <zarl/core/ZARLResponse.h>

#include "MessageText.h"

namespace zarl::core {

using namespace detail;

Text detail::ResponseText(const std::string& subsystem, const std::string& requestName,
                          const std::string& requester, const std::string& sequenceNumber,
                          const std::string& mountPoint, const std::string& path,
                          const std::string& status, const std::string& message,
                          const std::string& content) {
    Text text;
    text.PutStartTag<kResponseText>(
        {subsystem, requestName, requester, sequenceNumber, mountPoint, path, status, message});
    // Closes the start tag before the content, which keeps the body out of the attributes.
    text.Put(kQuoteEndTag);
    text.PutContent(content);
    text.Put(kResponseText.ClosingTag());
    return text;
}

ZARLResponse::ZARLResponse(const std::string& subsystem, const std::string& requestName,
                           const std::string& requester, const std::string& sequenceNumber,
                           const std::string& mountPoint, const std::string& path,
                           const std::string& status, const std::string& message,
                           const std::string& content) {
    // Builds the Text through the shared helper and moves it into the stream.
    ResponseText(subsystem, requestName, requester, sequenceNumber, mountPoint, path, status,
                 message, content)
        .MoveTo(stream);
}

ZARLResponse::ZARLResponse(const std::string& subsystem, const std::string& requestName,
                           const std::string& requester, const std::string& sequenceNumber,
                           const std::string& mountPoint, const std::string& path,
                           const std::string& status, const std::string& message,
                           const std::list<std::string>& items) {
    Text text;
    // Takes the same attributes as the content form, so both response kinds open identically.
    text.PutStartTag<kResponseText>(
        {subsystem, requestName, requester, sequenceNumber, mountPoint, path, status, message});
    // For GetStatus the items carry further attributes, so the start tag stays open.
    text.Put(requestName == "GetStatus" ? kQuote : kQuoteEndTag);
    // Example: with requestName "GetStatus" only kQuote precedes the items, so their text
    // continues the open start tag. With any other name, kQuoteEndTag has already closed it.
    text.PutItems(items);
    // Written for every request name, including the GetStatus case.
    text.Put(kResponseText.ClosingTag());
    text.MoveTo(stream);
}

}  // namespace zarl::core
