#pragma once

// Telling a forked child's copy of an object from the object, without a system call.
// Internal to libzarlcore.

#include <cstdint>

namespace zarl::core::detail {

// How many fork()s lie between the first process and this one: 0 in a process that was
// not made by fork(), one more in each child than in its parent. An object that
// records it when made and finds another value later is a child's copy. One atomic
// read.
std::uint64_t ForkGeneration() noexcept;

}  // namespace zarl::core::detail
