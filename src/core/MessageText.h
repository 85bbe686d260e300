#pragma once

// Pieces shared by the message builders. Internal to libzarlcore.

#include <cstddef>
#include <list>
#include <sstream>
#include <string>
#include <string_view>

#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

namespace zarl::core::detail {

inline constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
inline constexpr std::string_view kQuote = "\"";
inline constexpr std::string_view kQuoteNewline = "\"\n";
inline constexpr std::string_view kQuoteEndTag = "\">";

// Throws util::Exception naming the offset of a NUL byte in element content that
// starts at `offset` of the element's whole content: the delimiter is made of them, so
// a reader would split the text there.
inline void CheckContent(std::string_view content, std::size_t offset = 0) {
    if (const std::size_t nul = content.find('\0'); nul != std::string_view::npos) {
        throw util::Exception("content holds a NUL byte at offset " + std::to_string(offset + nul) +
                              "; no message text may hold one (they make the delimiter)");
    }
}

// A message text being assembled in one string, reserved once for a typical text, and
// then handed over in one write: writing each piece into the message's stream costs a
// call through the stream buffer per piece, which measures well above the builders'
// target (1.4x the floor against 1.2x).
class Text {
  public:
    Text() { text.reserve(512); }

    void Put(std::string_view piece) { text.append(piece); }

    // The value as Encodestring returns it (which also refuses the bytes XML cannot
    // carry): most values are their own encoding.
    void PutEncoded(std::string_view value) {
        if (util::EncodedLength(value) == value.size()) {
            Put(value);
        } else {
            Put(util::Encodestring(std::string(value)));
        }
    }

    // An attribute opener (" Name = \"") and the encoded value; the caller writes what
    // closes the value, since that differs from place to place.
    void PutAttribute(std::string_view opener, std::string_view value) {
        Put(opener);
        PutEncoded(value);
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

  private:
    std::string text;
};

// The declaration, the root opener and the six attributes that requests and responses
// share, up to the Path value; `afterRequester` closes the Requester value.
inline void PutRequestAttributes(Text& out, std::string_view rootOpener,
                                 const std::string& subsystem, const std::string& requestName,
                                 const std::string& requester, std::string_view afterRequester,
                                 const std::string& sequenceNumber, const std::string& mountPoint,
                                 const std::string& path) {
    out.Put(kDeclaration);
    out.PutAttribute(rootOpener, subsystem);
    out.Put(kQuote);
    out.PutAttribute(R"( RequestName = ")", requestName);
    out.Put(kQuote);
    out.PutAttribute(R"( Requester = ")", requester);
    out.Put(afterRequester);
    out.PutAttribute(R"( SequenceNumber = ")", sequenceNumber);
    out.Put(kQuote);
    out.PutAttribute(R"( MountPoint = ")", mountPoint);
    out.Put(kQuote);
    out.PutAttribute(R"( Path = ")", path);
}

// The same for a response: everything up to the Path value; the caller closes it.
inline void PutResponseAttributes(Text& out, const std::string& subsystem,
                                  const std::string& requestName, const std::string& requester,
                                  const std::string& sequenceNumber, const std::string& mountPoint,
                                  const std::string& path) {
    PutRequestAttributes(out, R"(<ZARLResponse Subsystem = ")", subsystem, requestName, requester,
                         kQuote, sequenceNumber, mountPoint, path);
}

}  // namespace zarl::core::detail
