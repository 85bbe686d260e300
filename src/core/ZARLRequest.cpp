/*
 * Builds request messages in the object's stream. Each one is a start tag carrying six identifying
 * attributes, then a body, then the matching closing tag. The body is either one content string or
 * a list of items, and the list form uses its own tag, kRequestListText. The content form is also
 * exposed as detail::RequestText, which returns the Text so it can be reused elsewhere.
 */
#include <zarl/core/ZARLRequest.h>

#include "MessageText.h"

namespace zarl::core {

using namespace detail;

Text detail::RequestText(const std::string& subsystem, const std::string& requestName,
                         const std::string& requester, const std::string& sequenceNumber,
                         const std::string& mountPoint, const std::string& path,
                         const std::string& content) {
    Text text;
    text.PutStartTag<kRequestText>(
        {subsystem, requestName, requester, sequenceNumber, mountPoint, path});
    // Ends the last attribute and the start tag, so that the body below lands between the start
    // and closing tags.
    text.Put(kQuoteEndTag);
    text.PutContent(content);
    text.Put(kRequestText.ClosingTag());
    return text;
}

ZARLRequest::ZARLRequest(const std::string& subsystem, const std::string& requestName,
                         const std::string& requester, const std::string& sequenceNumber,
                         const std::string& mountPoint, const std::string& path,
                         const std::string& content) {
    // The temporary Text is moved into the stream rather than copied.
    RequestText(subsystem, requestName, requester, sequenceNumber, mountPoint, path, content)
        .MoveTo(stream);
}

ZARLRequest::ZARLRequest(const std::string& subsystem, const std::string& requestName,
                         const std::string& requester, const std::string& sequenceNumber,
                         const std::string& mountPoint, const std::string& path,
                         const std::list<std::string>& items) {
    Text text;
    text.PutStartTag<kRequestListText>(
        {subsystem, requestName, requester, sequenceNumber, mountPoint, path});
    text.Put(kQuoteEndTag);
    // An empty list still gives a start tag directly followed by its closing tag.
    text.PutItems(items);
    text.Put(kRequestListText.ClosingTag());
    text.MoveTo(stream);
}

}  // namespace zarl::core
