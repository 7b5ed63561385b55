/*
 * Formats a time point as a compact UTC stamp and reads the wall clock in whole seconds, both
 * clamping times before the epoch to zero.
 */
#include "timestamp.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace vc {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Traced for z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1 and month 1, and
    // after the bump for January the year 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
}

}  // namespace

std::string utc_stamp(std::chrono::system_clock::time_point t) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Negative seconds clamp to 0; 86399 seconds gives day 0 and 23:59:59, so the stamp
    // 19700101T235959Z.
    const std::int64_t total = secs < 0 ? 0 : static_cast<std::int64_t>(secs);
    const std::int64_t days = total / 86400;
    const std::int64_t sod = total % 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, m, d, sod / 3600, sod / 60 % 60,
                       sod % 60);
}

std::uint64_t unix_now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vc
