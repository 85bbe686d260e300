#include "ForkGeneration.h"

#include <pthread.h>

#include <atomic>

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

}  // namespace zarl::core::detail
