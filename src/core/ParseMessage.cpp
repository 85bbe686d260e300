#include <expat.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>

#include <zarl/core/Message.h>
#include <zarl/util/Exception.h>

#include "MessageScanner.h"
#include "MessageText.h"

namespace zarl::core {

namespace {

// Every attribute that each text of its kind has, whatever its values.
void RequireAttributes(const Message& message) {
    const std::vector<Message::Attribute>& attributes = message.GetAttributes();
    const detail::Kind& kind = detail::KindOf(message.GetKind());
    for (std::size_t i = 0; i < kind.Count(); ++i) {
        const std::string_view name = kind.Attribute(i);
        // The builders write them in this order: looked for there first.
        if ((i >= attributes.size() || attributes[i].first != name) &&
            message.Find(name) == nullptr) {
            throw util::Exception("ParseMessage: the " + std::string(kind.Root()) +
                                  " element lacks the attribute " + std::string(name));
        }
    }
}

// "ZARLRequest, ZARLResponse, ZARLNotification".
std::string RootNames() {
    std::string names;
    for (const detail::Kind* kind : detail::kKinds) {
        names += (names.empty() ? "" : ", ") + std::string(kind->Root());
    }
    return names;
}

// The hash salt of this process, 0 until drawn. expat salts its hash tables so that a
// text cannot be made of names that all collide; drawing a salt per parser would cost
// a getrandom() call per text.
std::atomic<unsigned long> processSalt{0};

// A forked child forgets the salt and draws its own on its first parse, so that what
// is learnt about one process's tables says nothing about the other's. Registered as
// the library is loaded, before any salt can be drawn; glibc removes it should the
// library ever be unloaded.
const bool saltForgottenInChild = ::pthread_atfork(nullptr, nullptr, [] {
                                      processSalt.store(0, std::memory_order_relaxed);
                                  }) == 0;

// The salt for the next parse; 0 (expat then draws one for that parser) when none can be
// drawn or kept.
unsigned long ProcessSalt() noexcept {
    unsigned long salt = processSalt.load(std::memory_order_relaxed);
    if (salt != 0 || !saltForgottenInChild) {
        return salt;
    }
    if (::getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt)) {
        return 0;
    }
    processSalt.store(salt, std::memory_order_relaxed);
    return salt;
}

// One parser for one text. Only the texts that ScanMessage defers reach expat: a parser
// of their own each costs those little, and nothing of one parse outlives it.
struct ParserFree {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// What the handlers learn about the root element. Handlers never let an exception
// into expat's C frames: they record it (or a cause of their own) and stop the parser.
struct ParseState {
    XML_Parser parser = nullptr;
    int depth = 0;
    bool stopped = false;
    MessageKind kind = MessageKind::kRequest;
    std::vector<Message::Attribute> attributes;
    XML_Index contentBegin = 0;
    XML_Index contentEnd = 0;
    std::string cause;             // our own reason for stopping, with its position
    std::exception_ptr exception;  // thrown inside a handler (std::bad_alloc)
};

// Where expat stands.
std::string Position(XML_Parser parser) {
    // expat counts columns from 0; messages count both from 1.
    return "line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser) + 1);
}

void StopWithCause(ParseState& state, const std::string& cause) {
    state.cause = "ParseMessage: " + cause + " at " + Position(state.parser);
    state.stopped = true;
    XML_StopParser(state.parser, XML_FALSE);
}

void StopWithException(ParseState& state) {
    state.exception = std::current_exception();
    state.stopped = true;
    XML_StopParser(state.parser, XML_FALSE);
}

void XMLCALL OnStartElement(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& state = *static_cast<ParseState*>(data);
    if (state.stopped || state.depth++ != 0) {
        return;
    }
    try {
        const detail::Kind* root = detail::KindWithRoot(name);
        if (root == nullptr) {
            StopWithCause(state,
                          "the root element <" + std::string(name) + "> is none of " + RootNames());
            return;
        }
        state.kind = root->GetKind();
        // expat hands the attributes over in document order, values already decoded.
        state.attributes.reserve(
            static_cast<std::size_t>(XML_GetSpecifiedAttributeCount(state.parser)) / 2);
        for (const XML_Char** attribute = attributes; *attribute != nullptr; attribute += 2) {
            state.attributes.emplace_back(attribute[0], attribute[1]);
        }
        // The content begins right after the start tag.
        state.contentBegin =
            XML_GetCurrentByteIndex(state.parser) + XML_GetCurrentByteCount(state.parser);
    } catch (...) {
        StopWithException(state);
    }
}

void XMLCALL OnEndElement(void* data, const XML_Char* /*name*/) {
    auto& state = *static_cast<ParseState*>(data);
    if (state.stopped || --state.depth != 0) {
        return;
    }
    // The closing tag of the root begins here. For a self-closing root expat reports
    // a position at or before contentBegin, which reads as no content.
    state.contentEnd = XML_GetCurrentByteIndex(state.parser);
}

void XMLCALL OnStartDoctype(void* data, const XML_Char* /*name*/, const XML_Char* /*systemId*/,
                            const XML_Char* /*publicId*/, int /*hasInternalSubset*/) {
    auto& state = *static_cast<ParseState*>(data);
    if (state.stopped) {
        return;
    }
    try {
        // Refused before its internal subset is read: no entity can be declared, so no
        // expansion can grow and nothing external is named.
        StopWithCause(state, "a message text must not have a document type declaration (DOCTYPE)");
    } catch (...) {
        StopWithException(state);
    }
}

}  // namespace

Message::Message(MessageKind kind, std::vector<Attribute> attributes, std::string content)
    : kind(kind), attributes(std::move(attributes)), content(std::move(content)) {}

const std::string* Message::Find(std::string_view name) const noexcept {
    for (const Attribute& attribute : attributes) {
        if (attribute.first == name) {
            return &attribute.second;
        }
    }
    return nullptr;
}

const std::string& Message::Get(std::string_view name) const {
    if (const std::string* value = Find(name)) {
        return *value;
    }
    throw util::Exception("Message::Get: the " + std::string(detail::KindOf(kind).Root()) +
                          " has no attribute " + std::string(name));
}

bool Message::IsFailedResponse() const noexcept {
    const std::string* status = Find("Status");
    return kind == MessageKind::kResponse && status != nullptr && *status == detail::kFailedStatus;
}

namespace {

// The message that expat reads from `text`, before its required attributes are checked.
Message ReadWithExpat(std::string_view text) {
    const ParserPtr parser(XML_ParserCreate("UTF-8"));
    if (!parser) {
        throw std::bad_alloc();
    }
    XML_SetHashSalt(parser.get(), ProcessSalt());
    ParseState state;
    state.parser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), &OnStartElement, &OnEndElement);
    XML_SetStartDoctypeDeclHandler(parser.get(), &OnStartDoctype);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    // XML_Parse takes an int length: hand a larger text over in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    std::size_t offset = 0;
    XML_Status status = XML_STATUS_OK;
    do {
        const std::size_t length = std::min(kPiece, text.size() - offset);
        const bool last = offset + length == text.size();
        status = XML_Parse(parser.get(), text.data() + offset, static_cast<int>(length),
                           last ? XML_TRUE : XML_FALSE);
        offset += length;
    } while (status == XML_STATUS_OK && offset < text.size());

    if (state.exception) {
        std::rethrow_exception(state.exception);
    }
    if (!state.cause.empty()) {
        throw util::Exception(state.cause);
    }
    if (status != XML_STATUS_OK) {
        throw util::Exception("ParseMessage: not well-formed XML at " + Position(parser.get()) +
                              ": " + XML_ErrorString(XML_GetErrorCode(parser.get())));
    }

    std::string content;
    if (state.contentEnd > state.contentBegin) {
        content.assign(
            text.substr(static_cast<std::size_t>(state.contentBegin),
                        static_cast<std::size_t>(state.contentEnd - state.contentBegin)));
    }
    return {state.kind, std::move(state.attributes), std::move(content)};
}

// The same read by ScanMessage where it can: most texts are the builders' own, and it
// reads those without expat's general machinery (see the parse rows of the benchmarks).
// Whatever it defers, expat reads, and so refuses every bad text with its position.
Message Read(std::string_view text) {
    if (std::optional<detail::ScannedMessage> scanned = detail::ScanMessage(text)) {
        if (const detail::Kind* root = detail::KindWithRoot(scanned->rootName)) {
            return {root->GetKind(), std::move(scanned->attributes), std::string(scanned->content)};
        }
    }
    return ReadWithExpat(text);
}

}  // namespace

Message ParseMessage(std::string_view text) {
    Message message = Read(text);
    RequireAttributes(message);
    return message;
}

}  // namespace zarl::core
