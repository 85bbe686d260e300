/*
 * Checks ParseMessage and MessageFramer against the header's promises, feeding them fuzz input.
 * The whole input is parsed first. Reader bytes then pick a framer size limit and a chunk size,
 * and the rest is fed in chunks, each followed by draining every framed message. ParseAnything
 * accepts only the two documented exceptions and checks what parsing returns.
 */
#include "FuzzChecks.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zarl/core/Message.h>
#include <zarl/core/MessageFramer.h>
#include <zarl/core/Protocol.h>
#include <zarl/util/Exception.h>

namespace zarl::fuzz {

namespace {

// ParseMessage returns a message with every attribute its kind requires, or throws
// zarl::util::Exception or std::bad_alloc.
void ParseAnything(std::string_view text) {
    // The optional lets the message be declared before the try and filled inside it.
    std::optional<core::Message> message;
    try {
        message = core::ParseMessage(text);
    } catch (const util::Exception&) {
        return;
    } catch (const std::bad_alloc&) {
        return;
    }
    for (const char* name : RequiredAttributes(message->GetKind())) {
        Check(message->Find(name) != nullptr, std::string("a parsed message lacks ") + name);
    }
    const std::string* status = message->Find("Status");
    // The content must be found in the input, because GetContent keeps the bytes as they stand.
    Check(text.find(message->GetContent()) != text.npos &&
              message->IsFailedResponse() ==
                  (message->GetKind() == core::MessageKind::kResponse && *status == "failed"),
          "ParseMessage returned an inconsistent message");
}

}  // namespace

void CheckParserAndFramer(const std::uint8_t* data, std::size_t size) {
    Reader in{std::string_view(reinterpret_cast<const char*>(data), size)};
    ParseAnything(in.rest);
    static const std::size_t kLimits[] = {
        0, 1, 2, 3, 4, 5, 7, 16, 64, core::MessageFramer::kDefaultMaxMessageSize};
    const std::size_t limit = kLimits[in.Byte() % std::size(kLimits)];
    // This keeps the chunk within 1..509: bytes 1 and 2 give 258 % 509 + 1 = 259.
    const std::size_t chunk = (in.Byte() * 256 + in.Byte()) % 509 + 1;
    const std::string_view delimiter(core::ZARL_MESSAGE_DELIMITER,
                                     static_cast<std::size_t>(core::ZARL_MESSAGE_DELIMITER_LENGTH));
    core::MessageFramer framer(limit);
    for (std::string_view stream = in.rest; !stream.empty();
         stream.remove_prefix(std::min(chunk, stream.size()))) {
        framer.Feed(stream.substr(0, chunk));
        // With limit 0, at most a partial delimiter may be held.
        Check(framer.GetUnframedBytes() < limit + delimiter.size(),
              "the framer holds more than the limit and a partial delimiter");
        // Each Next drains one message, and an oversized message's exception is caught so the loop
        // carries on with the next one.
        for (;;) {
            try {
                const std::optional<std::string> next = framer.Next();
                if (!next) {
                    break;
                }
                Check(next->size() <= limit && next->find(delimiter) == next->npos,
                      "the framer handed back a message over the limit or with a delimiter");
                ParseAnything(*next);
            } catch (const util::Exception&) {
                // in an oversized message's place; the next call goes on after it
            }
        }
    }
}

}  // namespace zarl::fuzz
