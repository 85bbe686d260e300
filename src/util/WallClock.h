#pragma once

#include <ctime>

namespace zarl::util {

// The wall-clock time broken down, right also after 2038 where time_t has 32 bits.

// Fills `utc` with the time in UTC and returns its microseconds.
long ReadUtc(std::tm& utc);

// Fills `local` with the time in the local time zone (TZ), as localtime_r() gives it.
void ReadLocal(std::tm& local);

}  // namespace zarl::util
