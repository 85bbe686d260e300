/*
 * Returns the version text compiled in as ZARL_VERSION_STRING.
 */
#include <zarl/Version.h>

namespace zarl::core {

const char* GetVersion() noexcept {
    return ZARL_VERSION_STRING;
}

}  // namespace zarl::core
