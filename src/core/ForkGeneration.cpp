#include "ForkGeneration.h"

#include <pthread.h>

#include <atomic>

#include <zarl/util/Exception.h>

namespace zarl::core::detail {

namespace {

std::atomic<std::uint64_t> generation{0};

// Registered as the library is loaded, before any object can record a generation;
// glibc removes it should the library ever be unloaded.
const bool counted = ::pthread_atfork(nullptr, nullptr, [] {
                         generation.fetch_add(1, std::memory_order_relaxed);
                     }) == 0;

}  // namespace

std::uint64_t ForkGeneration() noexcept {
    (void)counted;
    return generation.load(std::memory_order_relaxed);
}

void Owner::Require(const std::string& what, const char* kind) const {
    if (!IsHere()) {
        throw util::Exception(what + ": the " + kind + " belongs to process " +
                              std::to_string(pid) + "; a child made by fork() makes a " + kind +
                              " of its own");
    }
}

}  // namespace zarl::core::detail
