#pragma once

// Pieces shared by the message builders. Internal to libzarlcore.

#include <cstddef>
#include <list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <zarl/core/Message.h>
#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

#include "Schema.h"

namespace zarl::core::detail {

// What can follow the last value of a start tag: its closing quote alone (the
// GetStatus list form), with the '>' that ends the tag, or with the "/>" that ends an
// element without content.
inline constexpr std::string_view kQuote = "\"";
inline constexpr std::string_view kQuoteEndTag = "\">";
inline constexpr std::string_view kQuoteEmptyElement = "\"/>";

// Throws util::Exception naming the offset of a NUL byte in element content that
// starts at `offset` of the element's whole content: the delimiter is made of them, so
// a reader would split the text there.
inline void CheckContent(std::string_view content, std::size_t offset = 0) {
    if (const std::size_t nul = content.find('\0'); nul != std::string_view::npos) {
        throw util::Exception("content holds a NUL byte at offset " + std::to_string(offset + nul) +
                              "; no message text may hold one (they make the delimiter)");
    }
}

// The length of the encoding of `attribute`'s value; a value XML cannot carry throws
// util::Exception naming the attribute ("Path: byte 0x01 at offset 2 ...").
inline std::size_t EncodedLengthOf(std::string_view attribute, std::string_view value) {
    try {
        return util::EncodedLength(value);
    } catch (const util::Exception& e) {
        throw util::Exception(std::string(attribute) + ": " + e.what());
    }
}

// A message text being assembled in one string, reserved once for a typical text, and
// then handed over in one write: one call through the message's stream buffer instead
// of one per piece.
class Text {
  public:
    Text() { text.reserve(512); }

    void Put(std::string_view piece) { text.append(piece); }

    // The value of `attribute` as Encodestring returns it (which also refuses the bytes
    // XML cannot carry, naming the attribute): most values are their own encoding.
    void PutEncoded(std::string_view attribute, std::string_view value) {
        if (EncodedLengthOf(attribute, value) == value.size()) {
            Put(value);
        } else {
            Put(util::Encodestring(std::string(value)));
        }
    }

    // The declaration and the start tag of `form` up to its last value, each value
    // encoded and in the place the table gives it; the last value's closing quote is
    // the caller's, since what follows it differs from text to text.
    template <const Form& form, std::size_t N>
    void PutStartTag(const std::string_view (&values)[N]) {
        static_assert(N == form.Count(), "one value per attribute of the form's kind");
        for (std::size_t i = 0; i < N; ++i) {
            Put(form.Piece(i));
            PutEncoded(form.GetKind().Attribute(i), values[i]);
        }
    }

    // Element content, unchanged, starting at `offset` in the element's whole content;
    // see CheckContent.
    void PutContent(std::string_view content, std::size_t offset = 0) {
        CheckContent(content, offset);
        Put(content);
    }

    // The items back to back, as one content.
    void PutItems(const std::list<std::string>& items) {
        std::size_t offset = 0;
        for (const std::string& item : items) {
            PutContent(item, offset);
            offset += item.size();
        }
    }

    // The text as it stands.
    std::string_view View() const noexcept { return text; }

    // Writes the text into the message's stream, which holds nothing yet, as if it had
    // been written there piece by piece.
    void MoveTo(std::ostringstream& stream) const {
        stream.rdbuf()->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    }

    // The text itself, for a caller that sends it rather than keeping a message object.
    std::string Take() && { return std::move(text); }

  private:
    std::string text;
};

// The string forms of a request and of a response, byte for byte as ZARLRequest and
// ZARLResponse write them (which use these), without a message object around them: what
// the client sends and what an Answer gives are these texts, built once and moved on.
Text RequestText(const std::string& subsystem, const std::string& requestName,
                 const std::string& requester, const std::string& sequenceNumber,
                 const std::string& mountPoint, const std::string& path,
                 const std::string& content);
Text ResponseText(const std::string& subsystem, const std::string& requestName,
                  const std::string& requester, const std::string& sequenceNumber,
                  const std::string& mountPoint, const std::string& path, const std::string& status,
                  const std::string& message, const std::string& content);

// The response to `request` (its six attributes copied) as MakeResponse's string form
// writes it.
std::string ResponseTextTo(const Message& request, const std::string& status,
                           const std::string& message, const std::string& content);

}  // namespace zarl::core::detail
