#include "MessageScanner.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "MessageText.h"

namespace zarl::core::detail {

namespace {

using Byte = unsigned char;

// What a byte may be, as the reader sees it. Names: ASCII only (a non-ASCII byte ends the
// name, and what must follow a name is never one, so such a text is deferred).
enum : std::uint8_t {
    kNameStart = 1U << 0,   // A-Z a-z _ : (without namespaces a colon is a name character)
    kNameChar = 1U << 1,    // those and 0-9 . -
    kSpace = 1U << 2,       // the white space of XML: space, tab, line feed, carriage return
    kDataPlain = 1U << 3,   // character data that needs no second look
    kValuePlain = 1U << 4,  // attribute value bytes that stand for themselves
    kAsciiChar = 1U << 5,   // an ASCII character XML allows anywhere text may stand
};

constexpr std::array<std::uint8_t, 256> kClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0x20; c < 0x80; ++c) {
        classes[c] = kDataPlain | kValuePlain | kAsciiChar;
    }
    for (const char c : std::string_view("\t\n\r")) {
        classes[static_cast<Byte>(c)] = kSpace | kDataPlain | kAsciiChar;
    }
    classes[' '] |= kSpace;
    for (const char c : std::string_view("<&]")) {
        classes[static_cast<Byte>(c)] &= ~kDataPlain;
    }
    for (const char c : std::string_view("<&\"'")) {
        classes[static_cast<Byte>(c)] &= ~kValuePlain;
    }
    for (int c = 0; c < 0x80; ++c) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':') {
            classes[c] |= kNameStart | kNameChar;
        } else if ((c >= '0' && c <= '9') || c == '.' || c == '-') {
            classes[c] |= kNameChar;
        }
    }
    return classes;
}();

constexpr bool Is(Byte byte, std::uint8_t mask) {
    return (kClasses[byte] & mask) != 0;
}

constexpr bool IsTrail(Byte byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the UTF-8 sequence of an XML character at `p` (not ASCII), or 0: no
// overlong form, no surrogate, nothing above U+10FFFF, and not U+FFFE or U+FFFF.
std::size_t Utf8Length(const Byte* p, const Byte* end) {
    const Byte lead = p[0];
    const auto available = static_cast<std::size_t>(end - p);
    if (lead >= 0xC2 && lead <= 0xDF) {
        return available >= 2 && IsTrail(p[1]) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 3 || !IsTrail(p[1]) || !IsTrail(p[2]) || (lead == 0xE0 && p[1] < 0xA0) ||
            (lead == 0xED && p[1] > 0x9F) || (lead == 0xEF && p[1] == 0xBF && p[2] >= 0xBE)) {
            return 0;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4 || !IsTrail(p[1]) || !IsTrail(p[2]) || !IsTrail(p[3]) ||
            (lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

constexpr bool IsXmlChar(char32_t code) {
    return code == '\t' || code == '\n' || code == '\r' || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

int DigitValue(Byte byte, bool hex) {
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    const int lower = byte | 0x20;
    return hex && lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The character that the reference at `p` (its '&') stands for, with `p` moved past
// it; 0 when it is none the reader resolves: one of the five predefined entities, or a
// character reference ("&#" decimal or "&#x" hexadecimal digits) to an XML character.
// No XML character is 0, so "&#0;" is refused too.
char32_t Reference(const Byte*& p, const Byte* end) {
    const std::string_view rest(reinterpret_cast<const char*>(p + 1),
                                static_cast<std::size_t>(end - p - 1));
    if (rest.empty() || rest[0] != '#') {
        struct Entity {
            std::string_view name;
            char value;
        };
        static constexpr Entity kEntities[] = {
            {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
        for (const Entity& entity : kEntities) {
            if (rest.compare(0, entity.name.size(), entity.name) == 0) {
                p += 1 + entity.name.size();
                return static_cast<Byte>(entity.value);
            }
        }
        return 0;
    }
    const bool hex = rest.size() > 1 && rest[1] == 'x';
    const Byte* digits = p + (hex ? 3 : 2);
    const Byte* q = digits;
    char32_t code = 0;
    for (; q != end && *q != ';'; ++q) {
        const int digit = DigitValue(*q, hex);
        if (digit < 0) {
            return 0;
        }
        code = code * (hex ? 16 : 10) + static_cast<char32_t>(digit);
        if (code > 0x10FFFF) {
            return 0;
        }
    }
    if (q == end || q == digits || !IsXmlChar(code)) {
        return 0;
    }
    p = q + 1;
    return code;
}

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
        return;
    }
    const int trailing = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    // The lead byte: as many high bits set as the sequence has bytes, then the top bits.
    out += static_cast<char>(((0xFF00U >> (trailing + 1)) & 0xFFU) | (code >> (6 * trailing)));
    for (int shift = 6 * (trailing - 1); shift >= 0; shift -= 6) {
        out += static_cast<char>(0x80U | ((code >> shift) & 0x3FU));
    }
}

// A stretch of the text. Trivial, so that the arrays below are not cleared for every
// text.
struct Span {
    const Byte* begin;
    const Byte* end;

    std::string_view View() const {
        return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
    }
    bool operator==(const Span& other) const { return View() == other.View(); }
};

// An attribute as it stands in a start tag.
struct RawAttribute {
    Span name;
    Span value;  // between the quotes, references unresolved
    bool plain;  // holds no reference, tab, line feed or carriage return
};

constexpr std::size_t kMaxAttributes = 32;
constexpr std::size_t kMaxDepth = 64;

struct StartTag {
    Span name;
    std::array<RawAttribute, kMaxAttributes> attributes;
    std::size_t count;
    bool empty;  // ends with "/>"
};

// The attribute value as an undeclared attribute's is reported: references resolved,
// each tab, line feed, carriage return and carriage return + line feed a space.
std::string Normalised(const RawAttribute& attribute) {
    if (attribute.plain) {
        return std::string(attribute.value.View());
    }
    std::string value;
    const Byte* p = attribute.value.begin;
    const Byte* end = attribute.value.end;
    value.reserve(static_cast<std::size_t>(end - p));  // nothing grows when resolved
    while (p != end) {
        switch (*p) {
            case '&':
                AppendUtf8(value, Reference(p, end));  // known to be one
                break;
            case '\r':
                value += ' ';
                p += end - p >= 2 && p[1] == '\n' ? 2 : 1;
                break;
            case '\t':
            case '\n':
                value += ' ';
                ++p;
                break;
            default:
                value += static_cast<char>(*p++);
        }
    }
    return value;
}

// Reads one text from its start; every member returns false where it defers.
class Scanner {
  public:
    explicit Scanner(std::string_view text)
        : p(reinterpret_cast<const Byte*>(text.data())), end(p + text.size()) {}

    std::optional<ScannedMessage> Scan() {
        Skip(kDeclaration);  // when the text begins with it
        if (!Skip('<') || !ReadStartTag(root)) {
            return std::nullopt;
        }
        ScannedMessage message;
        message.rootName = root.name.View();
        if (!root.empty && !ReadContent(root.name, message.content)) {
            return std::nullopt;
        }
        SkipSpace();
        if (p != end) {
            return std::nullopt;
        }
        message.attributes.reserve(root.count);
        for (std::size_t i = 0; i < root.count; ++i) {
            message.attributes.emplace_back(std::string(root.attributes[i].name.View()),
                                            Normalised(root.attributes[i]));
        }
        return message;
    }

  private:
    bool Skip(char c) {
        if (p == end || *p != static_cast<Byte>(c)) {
            return false;
        }
        ++p;
        return true;
    }

    bool Skip(std::string_view s) {
        if (!At(s)) {
            return false;
        }
        p += s.size();
        return true;
    }

    // Whether the text goes on with `s` (a short literal: a loop the compiler unrolls
    // rather than a call of memcmp).
    bool At(std::string_view s) const {
        if (static_cast<std::size_t>(end - p) < s.size()) {
            return false;
        }
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (p[i] != static_cast<Byte>(s[i])) {
                return false;
            }
        }
        return true;
    }

    void SkipSpace() {
        while (p != end && Is(*p, kSpace)) {
            ++p;
        }
    }

    // One character of a comment or a CDATA section.
    bool SkipChar() {
        if (Is(*p, kAsciiChar)) {
            ++p;
            return true;
        }
        const std::size_t length = Utf8Length(p, end);
        p += length;
        return length != 0;
    }

    bool ReadName(Span& name) {
        name.begin = p;
        if (p == end || !Is(*p, kNameStart)) {
            return false;
        }
        while (p != end && Is(*p, kNameChar)) {
            ++p;
        }
        name.end = p;
        return true;
    }

    // From the opening quote to past the closing one.
    bool ReadValue(RawAttribute& attribute) {
        const Byte quote = *p++;
        attribute.value.begin = p;
        attribute.plain = true;
        for (;;) {
            while (p != end && Is(*p, kValuePlain)) {
                ++p;
            }
            if (p == end) {
                return false;
            }
            const Byte byte = *p;
            if (byte == quote) {
                break;
            }
            if (byte == '"' || byte == '\'') {
                ++p;
            } else if (byte == '&') {
                attribute.plain = false;
                if (Reference(p, end) == 0) {
                    return false;
                }
            } else if (byte == '\t' || byte == '\n' || byte == '\r') {
                attribute.plain = false;
                ++p;
            } else {
                const std::size_t length = Utf8Length(p, end);  // 0 for '<' and controls
                if (length == 0) {
                    return false;
                }
                p += length;
            }
        }
        attribute.value.end = p++;
        return true;
    }

    // From the element's name (after its '<') to past the tag's end.
    bool ReadStartTag(StartTag& start) {
        start.count = 0;
        if (!ReadName(start.name)) {
            return false;
        }
        for (;;) {
            if (Skip('>')) {
                start.empty = false;
                return true;
            }
            if (Skip("/>")) {
                start.empty = true;
                return true;
            }
            // An attribute, or the end after white space; a name right after a value's
            // quote is an error.
            if (p == end || !Is(*p, kSpace)) {
                return false;
            }
            SkipSpace();
            if (p == end || *p == '>' || *p == '/') {
                continue;
            }
            if (start.count == kMaxAttributes) {
                return false;
            }
            RawAttribute& attribute = start.attributes[start.count];
            if (!ReadName(attribute.name)) {
                return false;
            }
            SkipSpace();
            if (!Skip('=')) {
                return false;
            }
            SkipSpace();
            if (p == end || (*p != '"' && *p != '\'') || !ReadValue(attribute)) {
                return false;
            }
            for (std::size_t i = 0; i < start.count; ++i) {
                if (start.attributes[i].name == attribute.name) {
                    return false;
                }
            }
            ++start.count;
        }
    }

    // Character data up to the next '<'.
    bool ReadCharData() {
        for (;;) {
            while (p != end && Is(*p, kDataPlain)) {
                ++p;
            }
            if (p == end) {
                return false;
            }
            if (*p == '<') {
                return true;
            }
            if (*p == '&') {
                if (Reference(p, end) == 0) {
                    return false;
                }
            } else if (*p == ']') {
                if (At("]]>")) {
                    return false;
                }
                ++p;
            } else {
                const std::size_t length = Utf8Length(p, end);  // 0 for controls
                if (length == 0) {
                    return false;
                }
                p += length;
            }
        }
    }

    // After "<!--": to past the "-->"; "--" may not stand inside.
    bool ReadComment() {
        while (p != end) {
            if (At("--")) {
                return Skip("-->");
            }
            if (!SkipChar()) {
                return false;
            }
        }
        return false;
    }

    // After "<![CDATA[": to past the "]]>".
    bool ReadCdata() {
        while (p != end) {
            if (Skip("]]>")) {
                return true;
            }
            if (!SkipChar()) {
                return false;
            }
        }
        return false;
    }

    // After the root's start tag: to past its end tag, setting `content` to what lies
    // between them.
    bool ReadContent(const Span& rootName, std::string_view& content) {
        std::array<Span, kMaxDepth> open;
        std::size_t depth = 0;
        const Byte* begin = p;
        for (;;) {
            if (!ReadCharData()) {
                return false;
            }
            const Byte* markup = p++;
            if (Skip('/')) {
                Span name;
                if (!ReadName(name)) {
                    return false;
                }
                SkipSpace();
                if (!Skip('>')) {
                    return false;
                }
                if (depth == 0) {
                    content = std::string_view(reinterpret_cast<const char*>(begin),
                                               static_cast<std::size_t>(markup - begin));
                    return name == rootName;
                }
                if (!(name == open[--depth])) {
                    return false;
                }
            } else if (Skip("!--")) {
                if (!ReadComment()) {
                    return false;
                }
            } else if (Skip("![CDATA[")) {
                if (!ReadCdata()) {
                    return false;
                }
            } else {
                // An element; a processing instruction or other markup fails on its name.
                if (!ReadStartTag(inner)) {
                    return false;
                }
                if (!inner.empty) {
                    if (depth == kMaxDepth) {
                        return false;
                    }
                    open[depth++] = inner.name;
                }
            }
        }
    }

    const Byte* p;
    const Byte* end;
    StartTag root;
    StartTag inner;  // of the element inside the root read last
};

}  // namespace

std::optional<ScannedMessage> ScanMessage(std::string_view text) {
    return Scanner(text).Scan();
}

}  // namespace zarl::core::detail
