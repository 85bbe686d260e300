#include "WallClock.h"

#include <cstdint>

namespace zarl::util {

namespace {

#if defined(__GLIBC__) && __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)
// A 32-bit time_t ends on 2038-01-19, when clock_gettime starts failing with EOVERFLOW.
// glibc 2.34 and later export the 64-bit calls that -D_TIME_BITS=64 would select; that
// switch itself is not used, since it changes the ABI of everything built with it.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "layout of struct __timespec64");
struct WallTime {
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t padding;
};
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc's names
extern "C" int __clock_gettime64(clockid_t clock, WallTime* now);
extern "C" std::tm* __gmtime64_r(const std::int64_t* seconds, std::tm* utc);
extern "C" std::tm* __localtime64_r(const std::int64_t* seconds, std::tm* local);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
constexpr auto kReadClock = __clock_gettime64;
constexpr auto kBreakDownUtc = __gmtime64_r;
constexpr auto kBreakDownLocal = __localtime64_r;
#else
using WallTime = timespec;
constexpr auto kReadClock = clock_gettime;
constexpr auto kBreakDownUtc = gmtime_r;
constexpr auto kBreakDownLocal = localtime_r;
#endif

}  // namespace

long ReadUtc(std::tm& utc) {
    WallTime now{};
    kReadClock(CLOCK_REALTIME, &now);
    kBreakDownUtc(&now.tv_sec, &utc);
    return now.tv_nsec / 1000;
}

void ReadLocal(std::tm& local) {
    WallTime now{};
    kReadClock(CLOCK_REALTIME, &now);
    kBreakDownLocal(&now.tv_sec, &local);
}

}  // namespace zarl::util
