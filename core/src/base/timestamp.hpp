#pragma once
// Time stamps in file names, and the wall clock in whole seconds.

#include <chrono>
#include <cstdint>
#include <string>

namespace vc {

// YYYYMMDDTHHMMSSZ in UTC; times before 1970 count as 1970.
std::string utc_stamp(std::chrono::system_clock::time_point t);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now_secs();

}  // namespace vc
