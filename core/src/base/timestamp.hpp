#pragma once
// Time stamps in file names.

#include <chrono>
#include <string>

namespace vc {

// YYYYMMDDTHHMMSSZ in UTC; times before 1970 count as 1970.
std::string utc_stamp(std::chrono::system_clock::time_point t);

}  // namespace vc
