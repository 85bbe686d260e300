#include "Schema.h"

namespace zarl::core {

std::string_view KindName(MessageKind kind) noexcept {
    // A value outside the enumeration has no row.
    return static_cast<std::size_t>(kind) < std::size(detail::kKinds) ? detail::KindOf(kind).Word()
                                                                      : "unknown";
}

}  // namespace zarl::core
