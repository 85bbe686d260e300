#pragma once

// The layout of every message text, in one table: each kind's root element and its
// attributes in the order they are written (every text of a kind has them all), and
// for each form of text where the one line break of its fixed markup falls. The
// builders, the notification, the parser's checks, the listener and the tool (through
// KindName) all read it. Internal to libzarlcore.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <zarl/core/Message.h>

namespace zarl::core::detail {

// The declaration every text begins with; the root element follows at once.
inline constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// The Status value of a failed response.
inline constexpr std::string_view kFailedStatus = "failed";

// A run of attribute names: one of the lists of the table below.
class Names {
  public:
    template <std::size_t N>
    constexpr Names(const std::string_view (&names)[N]) noexcept : first(names), count(N) {}
    constexpr const std::string_view* begin() const noexcept { return first; }
    constexpr const std::string_view* end() const noexcept { return first + count; }

  private:
    const std::string_view* first;
    std::size_t count;
};

// Fixed markup assembled from the table when the library is compiled; a piece that
// would not fit stops the compilation.
class Markup {
  public:
    constexpr Markup() = default;
    constexpr Markup(std::initializer_list<std::string_view> parts) {
        for (const std::string_view part : parts) {
            Append(part);
        }
    }
    constexpr void Append(std::string_view part) {
        if (part.size() > bytes.size() - size) {
            throw std::length_error("Markup: a piece of fixed markup is too long");
        }
        for (const char c : part) {
            bytes[size++] = c;
        }
    }
    constexpr std::string_view View() const noexcept { return {bytes.data(), size}; }

  private:
    std::array<char, 80> bytes{};
    std::size_t size = 0;
};

// The most attributes a kind has.
inline constexpr std::size_t kMostAttributes = 8;

// A kind of message: how it is called, its root element and its attributes.
class Kind {
  public:
    constexpr Kind(MessageKind kind, std::string_view word, std::string_view root,
                   std::initializer_list<Names> lists)
        : kind(kind), word(word), root(root) {
        for (const Names& list : lists) {
            for (const std::string_view name : list) {
                if (count == kMostAttributes) {
                    throw std::length_error("Kind: more than kMostAttributes attributes");
                }
                attributes[count++] = name;
            }
        }
    }

    constexpr MessageKind GetKind() const noexcept { return kind; }
    // "request", "response", "notification".
    constexpr std::string_view Word() const noexcept { return word; }
    constexpr std::string_view Root() const noexcept { return root; }
    constexpr std::size_t Count() const noexcept { return count; }
    // The name of attribute i, counted from 0 in the order of the text.
    constexpr std::string_view Attribute(std::size_t i) const noexcept { return attributes[i]; }

  private:
    MessageKind kind;
    std::string_view word;
    std::string_view root;
    std::array<std::string_view, kMostAttributes> attributes{};
    std::size_t count = 0;
};

// Where the one line break of a text's fixed markup falls: after the closing quote of
// an attribute's value, as the text's last byte, or nowhere.
class LineBreak {
  public:
    static constexpr LineBreak None() noexcept { return {{}, false}; }
    static constexpr LineBreak After(std::string_view attribute) noexcept {
        return {attribute, false};
    }
    static constexpr LineBreak AtEnd() noexcept { return {{}, true}; }

    constexpr std::string_view Attribute() const noexcept { return attribute; }
    constexpr bool IsAtEnd() const noexcept { return atEnd; }

  private:
    constexpr LineBreak(std::string_view attribute, bool atEnd) noexcept
        : attribute(attribute), atEnd(atEnd) {}
    std::string_view attribute;
    bool atEnd;
};

// The fixed markup of one form of text, made from its kind. Before the value of
// attribute i stands Piece(i): for the first, the declaration, the root's name and
// the attribute's opener; for the others the previous value's closing quote (and the
// line break, where it falls) and the opener, ` Name = "`. The last value's closing
// quote is the builder's: what follows it differs from text to text.
class Form {
  public:
    constexpr Form(const Kind& kind, LineBreak lineBreak) : kind(kind) {
        bool placed = lineBreak.Attribute().empty();
        std::string_view closingQuote;  // of the value before
        for (std::size_t i = 0; i < kind.Count(); ++i) {
            const std::string_view name = kind.Attribute(i);
            Markup& piece = pieces[i];
            if (i == 0) {
                piece = {kDeclaration, "<", kind.Root()};
            } else {
                piece = {closingQuote};
            }
            piece.Append(" ");
            piece.Append(name);
            piece.Append(R"( = ")");
            closingQuote = name == lineBreak.Attribute() ? "\"\n" : "\"";
            placed = placed || name == lineBreak.Attribute();
        }
        if (!placed) {
            throw std::invalid_argument("Form: the line break follows an attribute the kind lacks");
        }
        closingTag = {"</", kind.Root(), ">", lineBreak.IsAtEnd() ? "\n" : ""};
    }

    constexpr const Kind& GetKind() const noexcept { return kind; }
    constexpr std::size_t Count() const noexcept { return kind.Count(); }
    constexpr std::string_view Piece(std::size_t i) const noexcept { return pieces[i].View(); }
    // The closing tag, and the line break where it ends the text.
    constexpr std::string_view ClosingTag() const noexcept { return closingTag.View(); }
    // The bytes of the pieces and the closing tag.
    constexpr std::size_t FixedLength() const noexcept {
        std::size_t length = closingTag.View().size();
        for (std::size_t i = 0; i < Count(); ++i) {
            length += Piece(i).size();
        }
        return length;
    }

  private:
    const Kind& kind;
    std::array<Markup, kMostAttributes> pieces{};
    Markup closingTag;
};

// --- The table ---------------------------------------------------------------------

// Attribute names, in the order the texts hold them. A response repeats the request's
// attributes, then gives the outcome.
inline constexpr std::string_view kRequestAttributes[] = {
    "Subsystem", "RequestName", "Requester", "SequenceNumber", "MountPoint", "Path"};
inline constexpr std::string_view kOutcomeAttributes[] = {"Status", "Message"};
inline constexpr std::string_view kNotificationAttributes[] = {"Subsystem", "Name", "MountPoint",
                                                               "Path"};

// Each kind: its word, its root element, its attributes. In the order of MessageKind.
inline constexpr Kind kRequest{
    MessageKind::kRequest, "request", "ZARLRequest", {kRequestAttributes}};
inline constexpr Kind kResponse{
    MessageKind::kResponse, "response", "ZARLResponse", {kRequestAttributes, kOutcomeAttributes}};
inline constexpr Kind kNotification{
    MessageKind::kNotification, "notification", "ZARLNotification", {kNotificationAttributes}};
inline constexpr const Kind* kKinds[] = {&kRequest, &kResponse, &kNotification};

// Each form of text: its kind and where its line break falls. A request in string form
// breaks after Requester, in list form at its end; a failed response after Status.
inline constexpr Form kRequestText{kRequest, LineBreak::After("Requester")};
inline constexpr Form kRequestListText{kRequest, LineBreak::AtEnd()};
inline constexpr Form kResponseText{kResponse, LineBreak::None()};
inline constexpr Form kFailedResponseText{kResponse, LineBreak::After("Status")};
inline constexpr Form kNotificationText{kNotification, LineBreak::None()};

// --- Lookups ------------------------------------------------------------------------

static_assert(
    [] {
        for (std::size_t i = 0; i < std::size(kKinds); ++i) {
            if (kKinds[i]->GetKind() != static_cast<MessageKind>(i)) {
                return false;
            }
        }
        return std::size(kKinds) == static_cast<std::size_t>(MessageKind::kNotification) + 1;
    }(),
    "kKinds holds one row per MessageKind, in its order");

// The kind's row of the table.
constexpr const Kind& KindOf(MessageKind kind) noexcept {
    return *kKinds[static_cast<std::size_t>(kind)];
}

// The row whose root element is `root`, or nullptr.
constexpr const Kind* KindWithRoot(std::string_view root) noexcept {
    for (const Kind* row : kKinds) {
        if (row->Root() == root) {
            return row;
        }
    }
    return nullptr;
}

}  // namespace zarl::core::detail
