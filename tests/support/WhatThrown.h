#pragma once

#include <functional>
#include <string>

#include <zarl/util/Exception.h>

namespace zarl::test {

// The text of the zarl::util::Exception that `action` throws, or "no exception".
inline std::string WhatThrown(const std::function<void()>& action) {
    try {
        action();
    } catch (const util::Exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace zarl::test
