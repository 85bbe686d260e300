#pragma once

// Telling a forked child's copy of an object from the object, without a system call.
// Internal to libzarlcore.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zarl::core::detail {

// How many fork()s lie between the first process and this one: 0 in a process that was
// not made by fork(), one more in each child than in its parent. One atomic read.
std::uint64_t ForkGeneration() noexcept;

// The process that made an object, as the object records it.
class Owner {
  public:
    // True in the process that made the object, false in a child made by fork().
    bool IsHere() const noexcept { return generation == ForkGeneration(); }

    // Throws zarl::util::Exception "<what>: the <kind> belongs to process <pid>; a child
    // made by fork() makes a <kind> of its own" unless IsHere().
    void Require(const std::string& what, const char* kind) const;

  private:
    pid_t pid = ::getpid();
    std::uint64_t generation = ForkGeneration();
};

}  // namespace zarl::core::detail
