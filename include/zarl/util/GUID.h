#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <zarl/util/Export.h>

namespace zarl::util {

// A random (version 4) identifier of 16 bytes. A plain value: copied freely, no
// clean-up.
class ZARL_UTIL_API GUID {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // 16 random bytes with the version and variant bits set, from a generator of the
    // calling thread that the operating system's random source seeds (again every
    // 4,096 draws), so a draw makes no system call. Unique, not secret: not for keys
    // or tokens. Throws Exception if the random source fails. Safe from any thread; a
    // child made by fork() never draws the values its parent draws.
    static GUID FromRandom();

    // The 36-character lowercase form, 8-4-4-4-12 hex digits.
    std::string ToString() const;

    const Bytes& GetBytes() const noexcept { return bytes; }

    friend bool operator==(const GUID& a, const GUID& b) noexcept { return a.bytes == b.bytes; }
    friend bool operator!=(const GUID& a, const GUID& b) noexcept { return !(a == b); }

  private:
    explicit GUID(const Bytes& value) noexcept : bytes(value) {}
    Bytes bytes;
};

}  // namespace zarl::util
