#include "StartTag.h"

#include <string>

#include <zarl/util/Exception.h>

namespace zarl::core::detail {

std::optional<Message> ReadStartTag(std::string_view text) {
    // The root's start tag: past the declaration and any other processing instruction;
    // a comment or a document type declaration ("<!") is not read past.
    std::size_t open = 0;
    for (;;) {
        open = text.find('<', open);
        if (open == std::string_view::npos || open + 1 >= text.size()) {
            return std::nullopt;
        }
        if (text[open + 1] != '?') {
            break;
        }
        const std::size_t close = text.find("?>", open);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        open = close + 2;
    }
    if (text[open + 1] == '!') {
        return std::nullopt;
    }
    // Its end: the first '>' outside quoted attribute values.
    char quote = 0;
    std::size_t end = open + 1;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (end >= text.size()) {
        return std::nullopt;
    }
    const std::size_t nameEnd = text.find_first_of(" \t\r\n/>", open + 1);
    std::string alone(text.substr(0, end + 1));
    if (text[end - 1] != '/') {
        alone.append("</").append(text.substr(open + 1, nameEnd - open - 1)).append(">");
    }
    try {
        return ParseMessage(alone);
    } catch (const util::Exception&) {
        return std::nullopt;
    }
}

}  // namespace zarl::core::detail
