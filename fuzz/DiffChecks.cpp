/*
 * Runs a text through expat, set up as an oracle, and through ParseMessage, and throws through
 * Check when they disagree on acceptance, on the cause of a refusal, or on kind, attributes or
 * content. AskExpat wires OnStart, OnEnd and OnDocumentType to one OracleState, whose depth tells
 * the root from nested elements and whose byte offsets mark the root's content. CompareWithExpat
 * turns that Verdict, together with FirstMissing for the required attributes, into the expected
 * outcome. CheckAgainstExpat runs it on the input alone and again after the declaration.
 */
#include "FuzzChecks.h"

#include <expat.h>

#include <climits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zarl/core/Message.h>
#include <zarl/util/Exception.h>

namespace zarl::fuzz {

namespace {

using Attributes = std::vector<core::Message::Attribute>;

// What expat, set up as ParseMessage documents it (UTF-8 whatever the text declares, no
// document type declaration, no external entities), makes of a text, with the message
// rules on top: the root's name and its kind's attributes.
struct Verdict {
    // Stays kAccepted unless a handler stops the parser or XML_Parse fails; an outcome a handler
    // sets is not replaced by the not-well-formed one.
    enum Outcome { kAccepted, kDocumentType, kWrongRoot, kNotWellFormed } outcome = kAccepted;
    core::MessageKind kind = core::MessageKind::kRequest;
    std::string root;
    // Root attributes paired as name and value in the order expat lists them, the order
    // ParseMessage is checked against.
    Attributes attributes;
    std::string content;
    std::string error;  // kNotWellFormed: "line L, column C: what expat says"
};

struct OracleState {
    XML_Parser parser = nullptr;
    Verdict verdict;
    int depth = 0;
    // Byte offsets into the text: the first byte after the root's start tag, and the first byte of
    // its end tag.
    XML_Index contentBegin = 0;
    XML_Index contentEnd = 0;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& state = *static_cast<OracleState*>(data);
    // Only the root, met at depth zero, is recorded; nested elements just raise the depth so OnEnd
    // can tell when the root closes.
    if (state.depth++ != 0) {
        return;
    }
    Verdict& verdict = state.verdict;
    verdict.root = name;
    const std::optional<core::MessageKind> kind = KindOfRoot(name);
    if (!kind) {
        verdict.outcome = Verdict::kWrongRoot;
        // Stopping makes XML_Parse report failure, but the outcome is already set, so AskExpat
        // keeps kWrongRoot instead of reporting ill-formed XML.
        XML_StopParser(state.parser, XML_FALSE);
        return;
    }
    verdict.kind = *kind;
    for (const XML_Char** attribute = attributes; *attribute != nullptr; attribute += 2) {
        verdict.attributes.emplace_back(attribute[0], attribute[1]);
    }
    // The start tag's index plus its length: in "<a x='1'>b</a>" the start tag is bytes 0 to 8, so
    // content begins at 9.
    state.contentBegin =
        XML_GetCurrentByteIndex(state.parser) + XML_GetCurrentByteCount(state.parser);
}

void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
    auto& state = *static_cast<OracleState*>(data);
    if (--state.depth == 0) {
        // The end tag's own index is where content stops: 10 in "<a x='1'>b</a>", leaving the
        // single byte "b".
        state.contentEnd = XML_GetCurrentByteIndex(state.parser);
    }
}

void XMLCALL OnDocumentType(void* data, const XML_Char* /*name*/, const XML_Char* /*systemId*/,
                            const XML_Char* /*publicId*/, int /*hasInternalSubset*/) {
    auto& state = *static_cast<OracleState*>(data);
    state.verdict.outcome = Verdict::kDocumentType;
    XML_StopParser(state.parser, XML_FALSE);
}

Verdict AskExpat(std::string_view text) {
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                         &XML_ParserFree);
    // A parser that could not be created, or a text too long for expat's int length, is reported
    // as bad_alloc, which CompareWithExpat takes as no verdict.
    if (!parser || text.size() > INT_MAX) {
        throw std::bad_alloc();
    }
    OracleState state;
    state.parser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), &OnStart, &OnEnd);
    XML_SetStartDoctypeDeclHandler(parser.get(), &OnDocumentType);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    const XML_Status status =
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    Verdict& verdict = state.verdict;
    if (status != XML_STATUS_OK && verdict.outcome == Verdict::kAccepted) {
        verdict.outcome = Verdict::kNotWellFormed;
        // Expat counts columns from zero, hence the +1; this text must match what ParseMessage
        // writes after "not well-formed XML at".
        verdict.error = "line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) +
                        ", column " + std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1) +
                        ": " + XML_ErrorString(XML_GetErrorCode(parser.get()));
    }
    // Content is taken only from an accepted text whose end offset lies past the begin; otherwise
    // it stays empty.
    if (verdict.outcome == Verdict::kAccepted && state.contentEnd > state.contentBegin) {
        verdict.content =
            text.substr(static_cast<std::size_t>(state.contentBegin),
                        static_cast<std::size_t>(state.contentEnd - state.contentBegin));
    }
    return verdict;
}

// The first attribute the kind requires that `attributes` lacks, or nullptr.
const char* FirstMissing(core::MessageKind kind, const Attributes& attributes) {
    for (const char* name : RequiredAttributes(kind)) {
        bool found = false;
        for (const auto& attribute : attributes) {
            found = found || attribute.first == name;
        }
        if (!found) {
            return name;
        }
    }
    return nullptr;
}

std::string Printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Backslash is escaped along with non-printable bytes so the output reads only one way: a
        // newline shows as \x0A, a backslash as \x5C.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

void CompareWithExpat(std::string_view text) {
    Verdict expected;
    try {
        expected = AskExpat(text);
    } catch (const std::bad_alloc&) {
        return;
    }
    const char* missing = expected.outcome == Verdict::kAccepted
                              ? FirstMissing(expected.kind, expected.attributes)
                              : nullptr;
    const std::string where = "\ntext: " + Printable(text);
    std::optional<core::Message> message;
    try {
        message = core::ParseMessage(text);
    } catch (const std::bad_alloc&) {
        return;
    } catch (const util::Exception& e) {
        const std::string what = e.what();
        const auto names = [&what](const std::string& piece) {
            return what.find(piece) != std::string::npos;
        };
        switch (expected.outcome) {
            case Verdict::kAccepted:
                // A text expat reads may be refused only for a lacking required attribute, and the
                // message must name the first one in RequiredAttributes' order.
                Check(missing != nullptr && names(std::string("lacks the attribute ") + missing),
                      "ParseMessage refused a text expat reads: " + what + where);
                break;
            case Verdict::kDocumentType:
                Check(names("document type declaration"),
                      "ParseMessage refused a DOCTYPE otherwise: " + what + where);
                break;
            case Verdict::kWrongRoot:
                Check(names("root element <" + expected.root + ">"),
                      "ParseMessage refused a wrong root otherwise: " + what + where);
                break;
            case Verdict::kNotWellFormed:
                Check(names("not well-formed XML at " + expected.error),
                      "ParseMessage refused otherwise than expat (" + expected.error +
                          "): " + what + where);
                break;
        }
        return;
    }
    // A returned message needs an accepted text with every required attribute, and then must match
    // expat's kind, attributes in order and content bytes.
    Check(expected.outcome == Verdict::kAccepted && missing == nullptr,
          "ParseMessage accepted a text expat or the message rules refuse" + where);
    Check(message->GetKind() == expected.kind, "ParseMessage read another kind" + where);
    Check(message->GetAttributes() == expected.attributes,
          "ParseMessage read other attributes than expat" + where);
    Check(message->GetContent() == expected.content,
          "ParseMessage read other content than expat: \"" + Printable(message->GetContent()) +
              "\" against \"" + Printable(expected.content) + "\"" + where);
}

}  // namespace

void CheckAgainstExpat(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CompareWithExpat(text);
    // The same after the builders' declaration, which ParseMessage reads otherwise.
    CompareWithExpat(std::string(kDeclaration) + std::string(text));
}

}  // namespace zarl::fuzz
