#pragma once

// What can be read of a text that cannot be parsed whole. Internal to libzarlcore.

#include <optional>
#include <string_view>

#include <zarl/core/Message.h>

namespace zarl::core::detail {

// The root element's start tag of `text`, parsed by itself (with its content left out
// and the element closed), when the text begins with one that ParseMessage accepts:
// so a request too large to keep, or whose content is not well-formed, can still be
// answered by its attributes. Nothing when the text does not begin so (garbage, a
// document type declaration, a start tag that is cut off or lacks an attribute its
// kind must have). The message has no content.
std::optional<Message> ReadStartTag(std::string_view text);

}  // namespace zarl::core::detail
