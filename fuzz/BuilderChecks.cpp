/*
 * Turns fuzz input into the values and body of one message builder, builds the text and checks the
 * outcome against rules stated apart from the library, throwing std::logic_error through Check on
 * any disagreement. CheckBuilders reads a form byte, then length-prefixed fields through Reader,
 * then hands whatever input is left to MakeContent. FirstForbidden predicts whether the builder
 * must throw and at which offset, and IsUtf8 predicts whether ParseMessage must refuse the built
 * text. When both pass, the parsed message must give back the same kind, attributes in order,
 * content and failed flag.
 */
#include "FuzzChecks.h"

#include <iconv.h>

#include <algorithm>
#include <list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zarl/core/Message.h>
#include <zarl/core/MessageFramer.h>
#include <zarl/core/Protocol.h>
#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLRequest.h>
#include <zarl/core/ZARLResponse.h>
#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

namespace zarl::fuzz {

namespace {

using Attributes = std::vector<core::Message::Attribute>;

// The offset of the first byte (or U+FFFE, U+FFFF) that XML 1.0 cannot carry.
std::optional<std::size_t> FirstForbidden(std::string_view value) {
    // Every offset is tried, so a three-byte sequence is found wherever it starts; near the end
    // compare sees fewer than three bytes and cannot match. For "a\x01b" the result is 1.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') ||
            value.compare(i, 3, "\xEF\xBF\xBE") == 0 || value.compare(i, 3, "\xEF\xBF\xBF") == 0) {
            return i;
        }
    }
    return std::nullopt;
}

// True when `value` is UTF-8: shortest forms, no surrogates (forbidden characters are
// FirstForbidden's to find). The C library's decoder is the second opinion.
bool IsUtf8(std::string_view value) {
    static const iconv_t decoder = iconv_open("UTF-32LE", "UTF-8");
    // The input is copied because iconv takes a non-const pointer. Each input byte yields at most
    // one four-byte UTF-32 code point, so the output cannot run short and only a decoding error
    // gives -1.
    std::string in(value), out(4 * value.size() + 4, '\0');
    char *from = in.data(), *to = out.data();
    std::size_t inLeft = in.size(), outLeft = out.size();
    iconv(decoder, nullptr, nullptr, nullptr, nullptr);  // a fresh start
    return iconv(decoder, &from, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1);
}

// Well-formed element content built from the input, as one text and as items cut where
// the input says: pieces a re-serialising parser would change, and nested elements.
std::pair<std::string, std::list<std::string>> MakeContent(Reader& in) {
    // clang-format off
    static const std::string_view kPieces[] = {"a", " ", "\t", "\r\n", ">", "\"", "'", "\xC3\xA9",
        "\xF0\x9D\x84\x9E", "&amp;", "&lt;", "&#x20AC;", "&#13;", "<e/>", "<e k = 'v&quot;>'\n/>",
        "<![CDATA[<&]]>", "<!-- <&> -->", "<?pi x?>", "<i>", "</i >"};
    // clang-format on
    std::string text;
    std::list<std::string> items{""};
    int open = 0;
    while (!in.rest.empty() && text.size() < 8192) {
        const std::uint8_t op = in.Byte();
        // A set high bit opens a new item before the piece is added, so the input decides the cuts
        // while the joined items always equal text.
        if ((op & 0x80) != 0) {
            items.emplace_back();
        }
        // The byte modulo the table size picks the piece: 0x95 is 149, 149 % 20 is 9, giving
        // "&amp;" at the start of a new item.
        const std::string_view piece = kPieces[op % std::size(kPieces)];
        // A closing tag is skipped while no "<i>" is open, and open counts the unclosed ones,
        // which keeps the content well-formed.
        if (piece != "</i >" || open > 0) {
            open += piece == "<i>" ? 1 : piece == "</i >" ? -1 : 0;
            text += piece, items.back() += piece;
        }
    }
    for (; open > 0; --open) {
        text += "</i>", items.back() += "</i>";
    }
    return {text, items};
}

}  // namespace

void CheckBuilders(const std::uint8_t* data, std::size_t size) {
    Reader in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const int form = in.Byte() % 6;  // request string, list; response string, list,
                                     // GetStatus list; failed response
    const bool isResponse = form >= 2;
    Attributes expected;
    for (const char* name :
         {"Subsystem", "RequestName", "Requester", "SequenceNumber", "MountPoint", "Path"}) {
        expected.emplace_back(name, in.Field());
    }
    // Form 4 forces the GetStatus list form; form 3 reaches it only when the read RequestName
    // happens to be "GetStatus".
    if (form == 4) {
        expected[1].second = "GetStatus";
    }
    if (isResponse) {
        expected.emplace_back("Status", form == 5 ? "failed" : in.Field());
        expected.emplace_back("Message", in.Field());
    }
    // A "GetStatus" list form completes the start tag itself: an item '>' first.
    const bool statusList = (form == 3 || form == 4) && expected[1].second == "GetStatus";
    auto [content, items] = MakeContent(in);
    std::optional<std::size_t> forbidden;
    bool allUtf8 = true;
    for (const auto& [name, value] : expected) {
        // Only the first forbidden offset is kept, searching values in attribute order, since that
        // is the offset the builder's exception must name.
        forbidden = forbidden ? forbidden : FirstForbidden(value);
        allUtf8 = allUtf8 && IsUtf8(value);
    }
    if (statusList) {
        // Put ahead of the generated items, this '>' closes the start tag, so the remaining items
        // still join to the expected content.
        items.push_front(">");
    }
    std::string text;
    try {
        const auto v = [&](std::size_t i) -> const std::string& { return expected[i].second; };
        const auto build = [&](const auto& body) {
            return isResponse
                       ? core::ZARLResponse(v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), body)
                             .str()
                       : core::ZARLRequest(v(0), v(1), v(2), v(3), v(4), v(5), body).str();
        };
        text = form == 5 ? core::ZARLFailedResponse(v(0), v(1), v(2), v(3), v(4), v(5), v(7)).str()
               : form == 0 || form == 2 ? build(content)
                                        : build(items);
    } catch (const util::Exception& e) {
        // An exception is allowed only when a forbidden byte was predicted and the message names
        // its offset; any other util::Exception fails the check.
        const std::string what = e.what();
        Check(forbidden && what.find("at offset " + std::to_string(*forbidden)) != what.npos,
              "a builder threw \"" + what + "\"");
        return;
    }
    Check(!forbidden, "a builder took a forbidden byte");
    std::optional<core::Message> message;
    try {
        message = core::ParseMessage(text);
    } catch (const util::Exception& e) {
        Check(!allUtf8, std::string("ParseMessage refused a builder's text: ") + e.what());
        return;
    }
    Check(allUtf8, "ParseMessage took a value that is not UTF-8: " + text);
    // Status "failed" can also come from a read field in forms 2 and 3, so the failed flag is
    // judged by the value, not the form; the failed form expects empty content.
    Check(message->GetKind() ==
                  (isResponse ? core::MessageKind::kResponse : core::MessageKind::kRequest) &&
              message->GetAttributes() == expected &&
              message->GetContent() == (form == 5 ? "" : content) &&
              message->IsFailedResponse() == (isResponse && expected[6].second == "failed"),
          "a builder's text reads back otherwise: " + text);
}

}  // namespace zarl::fuzz
