/*
 * Measures a notification against one UDP datagram and sends it. CheckNotification adds the fixed
 * markup, the content and each value's encoded length, and throws when the sum is larger than
 * util::Socket::kMaxDatagramSize. DeliverNotification calls Send, which writes the four values and
 * the content into one Text through PutNotification and hands it to a socket made for that
 * message. Whatever Send throws becomes one error log entry and a false result.
 */
#include "NotificationDelivery.h"

#include <iterator>

#if ZARL_WITH_XERCES
#include <xercesc/util/XMLException.hpp>
#endif

#include <zarl/core/Protocol.h>
#include <zarl/util/BroadcastSocket.h>
#include <zarl/util/Exception.h>
#include <zarl/util/LoggerMgr.h>

#include "MessageText.h"

namespace zarl::core::detail {

namespace {

// The notification's markup around its four values and its content.
constexpr std::size_t kMarkupLength = kNotificationText.FixedLength() + kQuoteEndTag.size();

void PutNotification(Text& text, const NotificationFields& fields) {
    text.PutStartTag<kNotificationText>(
        {fields.subsystem, fields.name, fields.mountPoint, fields.path});
    text.Put(kQuoteEndTag);
    text.Put(fields.content);
    text.Put(kNotificationText.ClosingTag());
}

void Send(const NotificationFields& fields) {
    // The same for every notification: parsed once, on the first delivery.
    static const util::Socket::Address address(ZARL_NOTIFICATION_PORT, "127.0.0.1", 0);
    util::ClientBroadcastSocket socket(address, true);
    Text text;
    PutNotification(text, fields);
    const std::string_view bytes = text.View();
    // The datagram is the whole message: unlike a stream, it needs no delimiter after it.
    socket.Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

}  // namespace

void CheckNotification(const NotificationFields& fields) {
    CheckContent(fields.content);
    // Starts from the fixed markup and the raw content; the loop below adds each of the four
    // values at its encoded length, in the order PutNotification writes them.
    std::size_t length = kMarkupLength + fields.content.size();
    const std::string_view values[] = {fields.subsystem, fields.name, fields.mountPoint,
                                       fields.path};
    // Keeps the array in step with the kind's attribute list, so index i pairs the attribute name
    // with values[i].
    static_assert(std::size(values) == kNotification.Count());
    for (std::size_t i = 0; i < kNotification.Count(); ++i) {
        length += EncodedLengthOf(kNotification.Attribute(i), values[i]);
    }
    // A length equal to kMaxDatagramSize still passes; one byte more throws.
    if (length > util::Socket::kMaxDatagramSize) {
        throw util::Exception("notification of " + std::to_string(length) +
                              " bytes exceeds the largest UDP datagram (" +
                              std::to_string(util::Socket::kMaxDatagramSize) + " bytes)");
    }
}

bool DeliverNotification(const NotificationFields& fields) {
    try {
        Send(fields);
        return true;
    } catch (const util::Exception& e) {
        ZARL_LOG(util::LoggerMgr::kError, "%s\n", e.Report().c_str());
    } catch (const std::exception& e) {
        ZARL_LOG(util::LoggerMgr::kError, "%s\n", e.what());
#if ZARL_WITH_XERCES
    } catch (const xercesc::XMLException& e) {
        ZARL_LOG(util::LoggerMgr::kError, "%s\n", util::XMLCh2string(e.getMessage()).c_str());
#endif
    } catch (...) {
        ZARL_LOG(util::LoggerMgr::kError, "%s\n", "Caught unknown exception!");
    }
    return false;
}

}  // namespace zarl::core::detail
