#pragma once

// The reader that ParseMessage tries before expat. Internal to libzarlcore.

#include <optional>
#include <string_view>
#include <vector>

#include <zarl/core/Message.h>

namespace zarl::core::detail {

// What ScanMessage reads from a text: the root element's name, its attributes as
// ParseMessage returns them, and its content as it stands in the text.
struct ScannedMessage {
    std::string_view rootName;
    std::vector<Message::Attribute> attributes;
    std::string_view content;
};

// Reads `text` when it is a well-formed document of the plain kind the builders write,
// with exactly what expat reads from it: the attribute values with their references
// resolved and their white space normalised as XML 1.0 does it for attributes that no
// DTD declares, and the bytes between the root's start and end tags. Returns nothing
// (defers) for any text it does not read in full, among them every text expat refuses.
//
// It reads a text that begins with the builders' declaration or directly with the
// root, has nothing but white space after the root, names every element and attribute
// in ASCII, and uses no references but the five predefined entities and character
// references; in the content it reads elements, character data, comments and CDATA
// sections, up to a nesting of 64 elements and 32 attributes an element. Anything else
// (a processing instruction, a document type declaration, a byte order mark, a name
// with a non-ASCII character) it defers. Safe from any thread; allocates only the
// result.
std::optional<ScannedMessage> ScanMessage(std::string_view text);

}  // namespace zarl::core::detail
