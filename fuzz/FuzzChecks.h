#pragma once

// The checks behind the fuzz targets, as plain functions. `make fuzz` runs each from its
// corpus and regression inputs; the test suite replays the parser's and the comparison
// with expat's with any compiler (the builders' exact texts are MessageBuilderTest's). Each
// throws std::logic_error describing a wrong outcome; a fuzzer leaves it uncaught, so
// the process aborts and the input is reported as a crash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zarl/core/Message.h>

namespace zarl::fuzz {

// The message rules as the checks state them, apart from the library: the declaration
// the builders write, the kind of each root name and the attributes each kind has.
inline constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

inline std::optional<core::MessageKind> KindOfRoot(std::string_view name) {
    if (name == "ZARLRequest") {
        return core::MessageKind::kRequest;
    }
    if (name == "ZARLResponse") {
        return core::MessageKind::kResponse;
    }
    if (name == "ZARLNotification") {
        return core::MessageKind::kNotification;
    }
    return std::nullopt;
}

inline const std::vector<const char*>& RequiredAttributes(core::MessageKind kind) {
    static const std::vector<const char*> kRequired[] = {
        {"Subsystem", "RequestName", "Requester", "SequenceNumber", "MountPoint", "Path"},
        {"Subsystem", "RequestName", "Requester", "SequenceNumber", "MountPoint", "Path", "Status",
         "Message"},
        {"Subsystem", "Name", "MountPoint", "Path"}};
    return kRequired[static_cast<int>(kind)];
}

inline void Check(bool holds, const std::string& what) {
    if (!holds) {
        throw std::logic_error(what);
    }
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

// Turns the input into the values, content or items of one message builder
// (ZARLRequest string and list form, ZARLResponse string and list form including the
// "GetStatus" list form, ZARLFailedResponse message form) and checks the outcome:
//   - a value holding a byte that XML 1.0 cannot carry (0x00-0x08, 0x0B, 0x0C,
//     0x0E-0x1F, U+FFFE, U+FFFF): zarl::util::Exception naming its offset;
//   - otherwise, when every value is UTF-8 made of XML characters: ParseMessage reads
//     the text back with every value unchanged, in order, and the content bytes
//     unchanged (the content is generated well-formed, so it must survive);
//   - otherwise (a value that is not UTF-8): the builders pass such bytes on unchanged,
//     and ParseMessage must refuse the text with zarl::util::Exception.
void CheckBuilders(const std::uint8_t* data, std::size_t size);

// Feeds the input to ParseMessage whole, and to a MessageFramer in chunks and with a
// message size limit that the input chooses, then parses every framed message.
// ParseMessage may only return a message that has every attribute its kind requires or
// throw zarl::util::Exception; the framer may only hand back messages within the limit
// that hold no delimiter, and may hold no more than the limit and a partial delimiter.
void CheckParserAndFramer(const std::uint8_t* data, std::size_t size);

// Feeds the input, and the input after the builders' declaration, to ParseMessage and to
// expat (UTF-8, a document type declaration refused, no external entities) with the
// message rules above, and checks that they agree: ParseMessage returns a message exactly
// when expat reads the text and its root and attributes are a message's, with expat's
// kind, attributes (names and values, in order) and content bytes; otherwise it throws
// zarl::util::Exception naming the same cause, for a text that is not well-formed expat's
// line, column and error.
void CheckAgainstExpat(const std::uint8_t* data, std::size_t size);

}  // namespace zarl::fuzz
