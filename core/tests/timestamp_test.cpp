/*
 * Checks that utc_stamp writes times as "YYYYMMDDTHHMMSSZ", gives the epoch's string for anything
 * earlier and drops fractions, and that unix_now_secs falls between two readings of the system
 * clock.
 */
#include "timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vc {
namespace {

using namespace std::chrono;

TEST(TimestampUtcStamp, Table) {
    struct Case {
        sys_seconds t;
        const char* want;
    };
    // The 1969 and 1900 cases expect the epoch string, so earlier times clamp to it; a leap day
    // and a date past 2100 are written as they are.
    const Case cases[] = {
        {sys_days{2026y / 3 / 14} + 9h + 30min + 5s, "20260314T093005Z"},
        {sys_days{1970y / 1 / 1}, "19700101T000000Z"},
        {sys_days{1969y / 12 / 31} + 23h + 59min + 59s, "19700101T000000Z"},
        {sys_days{1900y / 6 / 1}, "19700101T000000Z"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "20240229T235959Z"},
        {sys_days{2000y / 12 / 31} + 1s, "20001231T000001Z"},
        {sys_days{2200y / 1 / 2} + 1h, "22000102T010000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utc_stamp(c.t), c.want);
    // Fractions of a second are dropped.
    EXPECT_EQ(utc_stamp(sys_days{2026y / 3 / 14} + 999ms), "20260314T000000Z");
}

TEST(TimestampUnixNowSecs, FollowsTheWallClock) {
    // The readings on both sides of the call are truncated to whole seconds, so a value in the
    // same second as either one passes.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::uint64_t now = unix_now_secs();
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The casts are needed because the readings are signed counts while unix_now_secs is unsigned.
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace vc
