#include "FuzzChecks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <new>
#include <optional>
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

[[noreturn]] void AbortHandler(const std::string& description) {
    std::fprintf(stderr, "fuzz check failed: %s\n", description.c_str());
    std::abort();
}

FailureHandler failureHandler = &AbortHandler;

// Fails with `what`, showing `bytes` with everything but printable ASCII as \xNN.
[[noreturn]] void Fail(const std::string& what, std::string_view bytes) {
    std::string shown;
    for (const unsigned char c : bytes) {
        char piece[8];
        std::snprintf(piece, sizeof piece, c >= 0x20 && c < 0x7F && c != '\\' ? "%c" : "\\x%02X",
                      c);
        shown += piece;
    }
    failureHandler(what + ": \"" + shown + '"');
    std::abort();
}

// Hands the input out piece by piece; past its end every read gives zeros or nothing,
// so any input is a complete program.
struct Reader {
    std::string_view rest;
    std::string_view Take(std::size_t n) {
        const std::string_view piece = rest.substr(0, n);
        rest.remove_prefix(piece.size());
        return piece;
    }
    std::uint8_t Byte() { return rest.empty() ? 0 : static_cast<std::uint8_t>(Take(1)[0]); }
    // A length byte, then that many bytes (fewer when the input ends first).
    std::string Field() { return std::string(Take(Byte())); }
};

// The offset of the first byte (or U+FFFE, U+FFFF) that XML 1.0 cannot carry.
std::optional<std::size_t> FirstForbidden(std::string_view value) {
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
// FirstForbidden's to find).
bool IsUtf8(std::string_view value) {
    static const char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    for (std::size_t i = 0, n; i < value.size(); i += n) {
        const auto lead = static_cast<unsigned char>(value[i]);
        n = lead < 0x80 ? 1 : lead < 0xC2 || lead > 0xF4 ? 0 : 2 + (lead >= 0xE0) + (lead >= 0xF0);
        if (n == 0 || value.size() - i < n) {
            return false;
        }
        char32_t code = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(value[i + k]);
            // A byte that does not continue the sequence puts the code out of range for good.
            code = (next & 0xC0) == 0x80 ? code << 6 | (next & 0x3F) : 0x110000;
        }
        if (code < kMinimum[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
    }
    return true;
}

// Well-formed element content built from the input, as one text and as items cut where
// the input says: pieces a re-serialising parser would change, and nested elements.
std::pair<std::string, std::list<std::string>> MakeContent(Reader& in) {
    // clang-format off
    static const std::string_view kPieces[] = {"a", " ", "\t", "\r\n", ">", "\"", "'", "\xC3\xA9",
        "\xF0\x9D\x84\x9E", "&amp;", "&lt;", "&#x20AC;", "&#13;", "<e/>", "<e k = 'v&quot;>'\n/>",
        "<![CDATA[<&]]>", "<!-- <&> -->", "<?pi x?>"};
    // clang-format on
    std::string text;
    std::list<std::string> items{""};
    int open = 0;
    while (!in.rest.empty() && text.size() < 8192) {
        const std::uint8_t op = in.Byte();
        if ((op & 0x80) != 0) {
            items.emplace_back();
        }
        const std::size_t choice = op % (std::size(kPieces) + 2);
        const std::string_view piece = choice == std::size(kPieces)  ? "<i>"
                                       : choice > std::size(kPieces) ? (open > 0 ? "</i >" : "")
                                                                     : kPieces[choice];
        open += piece == "<i>" ? 1 : piece == "</i >" ? -1 : 0;
        text += piece;
        items.back() += piece;
    }
    for (; open > 0; --open) {
        text += "</i>";
        items.back() += "</i>";
    }
    return {text, items};
}

}  // namespace

void SetFailureHandler(FailureHandler handler) {
    failureHandler = handler != nullptr ? handler : &AbortHandler;
}

void CheckBuilders(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Reader in{input};
    const int form = in.Byte() % 6;  // request string, list; response string, list,
                                     // GetStatus list; failed response
    const bool isResponse = form >= 2;
    Attributes expected;
    for (const char* name :
         {"Subsystem", "RequestName", "Requester", "SequenceNumber", "MountPoint", "Path"}) {
        expected.emplace_back(name, in.Field());
    }
    if (form == 4) {
        expected[1].second = "GetStatus";
    }
    if (isResponse) {
        expected.emplace_back("Status", form == 5 ? "failed" : in.Field());
        expected.emplace_back("Message", in.Field());
    }
    // A "GetStatus" list form completes the start tag itself: attributes, then '>'.
    const bool statusList = (form == 3 || form == 4) && expected[1].second == "GetStatus";
    Attributes status;
    for (int k = statusList ? in.Byte() % 4 : 0; k > 0; --k) {
        status.emplace_back("S" + std::to_string(k), in.Field());
    }
    auto [content, items] = MakeContent(in);

    // The order of encoding: the status attributes last to first (each item goes to the
    // front of the list), then the builder's values.
    Attributes encoded(status.rbegin(), status.rend());
    encoded.insert(encoded.end(), expected.begin(), expected.end());
    std::optional<std::size_t> forbidden;
    bool allUtf8 = true;
    for (const auto& [name, value] : encoded) {
        forbidden = forbidden ? forbidden : FirstForbidden(value);
        allUtf8 = allUtf8 && IsUtf8(value);
    }
    std::string text;
    try {
        for (auto it = status.rbegin(); it != status.rend(); ++it) {
            items.push_front(' ' + it->first + " = \"" + util::Encodestring(it->second) + '"');
        }
        if (statusList) {
            items.insert(std::next(items.begin(), status.size()), ">");
        }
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
        if (!forbidden || std::string(e.what()).find("at offset " + std::to_string(*forbidden)) ==
                              std::string::npos) {
            Fail(std::string("a builder threw \"") + e.what() + "\"", input);
        }
        return;
    }
    if (forbidden) {
        Fail("a builder took a forbidden byte", input);
    }
    std::optional<core::Message> message;
    try {
        message = core::ParseMessage(text);
    } catch (const util::Exception& e) {
        if (allUtf8) {
            Fail(std::string("ParseMessage refused a builder's text: ") + e.what(), text);
        }
        return;
    }
    if (!allUtf8) {
        Fail("ParseMessage took a value that is not UTF-8", text);
    }
    if (form != 5) {
        expected.insert(expected.end(), status.begin(), status.end());
    }
    if (message->GetKind() !=
            (isResponse ? core::MessageKind::kResponse : core::MessageKind::kRequest) ||
        message->GetAttributes() != expected ||
        message->GetContent() != (form == 5 ? "" : content) ||
        message->IsFailedResponse() != (isResponse && expected[6].second == "failed")) {
        Fail("a builder's text reads back otherwise", text);
    }
}

namespace {

// ParseMessage returns a message with every attribute its kind requires, or throws
// zarl::util::Exception or std::bad_alloc.
void ParseAnything(std::string_view text) {
    std::optional<core::Message> message;
    try {
        message = core::ParseMessage(text);
    } catch (const util::Exception&) {
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (...) {
        Fail("ParseMessage threw an undocumented exception", text);
    }
    static const std::vector<const char*> kRequired[] = {
        {"Subsystem", "RequestName", "Requester", "SequenceNumber", "MountPoint", "Path"},
        {"Subsystem", "RequestName", "Requester", "SequenceNumber", "MountPoint", "Path", "Status",
         "Message"},
        {"Subsystem", "Name", "MountPoint", "Path"}};
    for (const char* name : kRequired[static_cast<int>(message->GetKind())]) {
        if (message->Find(name) == nullptr) {
            Fail(std::string("ParseMessage returned a message without ") + name, text);
        }
    }
    const std::string* status = message->Find("Status");
    if (text.find(message->GetContent()) == text.npos ||
        message->IsFailedResponse() !=
            (message->GetKind() == core::MessageKind::kResponse && *status == "failed")) {
        Fail("ParseMessage returned an inconsistent message", text);
    }
}

}  // namespace

// The framer, fed the stream in chunks the seed chooses, hands back what a plain reading
// finds: each message up to the first delimiter after its start, an exception in place
// of each one over the limit (and of the unfinished rest, once it is certainly over).
void CheckParserAndFramer(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ParseAnything(input);
    Reader in{input};
    static const std::size_t kLimits[] = {
        0, 1, 2, 3, 4, 5, 7, 16, 64, core::MessageFramer::kDefaultMaxMessageSize};
    const std::size_t limit = kLimits[in.Byte() % std::size(kLimits)];
    std::uint32_t state = in.Byte();
    state = (state << 8 | in.Byte()) | 1U;
    const std::string_view stream = in.rest;
    const std::string_view delimiter(core::ZARL_MESSAGE_DELIMITER,
                                     static_cast<std::size_t>(core::ZARL_MESSAGE_DELIMITER_LENGTH));
    const std::string kOversized = "<oversized>";
    std::vector<std::string> expected, got;
    std::size_t start = 0;
    for (std::size_t end; (end = stream.find(delimiter, start)) != stream.npos;) {
        expected.emplace_back(end - start > limit ? kOversized : stream.substr(start, end - start));
        start = end + delimiter.size();
    }
    std::string_view rest = stream.substr(start);
    for (std::size_t n = std::min(rest.size(), delimiter.size() - 1); n > 0; --n) {
        if (rest.substr(rest.size() - n) == delimiter.substr(0, n)) {
            rest.remove_suffix(n);  // may be the start of the next delimiter
            break;
        }
    }
    if (rest.size() > limit) {
        expected.push_back(kOversized);
    }
    core::MessageFramer framer(limit);
    const auto drain = [&] {
        for (;;) {
            try {
                std::optional<std::string> next = framer.Next();
                if (!next) {
                    return;
                }
                got.push_back(std::move(*next));
            } catch (const util::Exception&) {
                got.push_back(kOversized);
            }
        }
    };
    for (std::size_t offset = 0; offset < stream.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t chunk = state % 8 == 1 ? (state >> 8) % 512 : (state >> 8) % 8;
        framer.Feed(stream.substr(offset, chunk));
        offset += std::min(chunk, stream.size() - offset);
        if (framer.GetUnframedBytes() > limit + delimiter.size() - 1) {
            Fail("the framer holds more than the limit and a partial delimiter", stream);
        }
        if (state % 3 == 0) {
            drain();
        }
    }
    drain();
    if (got != expected) {
        Fail("the framer split a stream wrongly (limit " + std::to_string(limit) + ")", stream);
    }
    for (const std::string& message : got) {
        ParseAnything(message);
    }
}

}  // namespace zarl::fuzz
