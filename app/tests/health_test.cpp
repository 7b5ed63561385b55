/*
 * Checks how Health values and health events are turned into JSON, and that cloning a Health
 * copies it. Each variant must write "state" first and then its own fields. The field writer must
 * write null when there is no health, and must replace an existing "health" key rather than add
 * another. The event must write "health" before "failures". A clone must keep its own copy of the
 * Offline error text.
 */
#include "health.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "health_monitor.hpp"
#include "json.hpp"

namespace vc {
namespace {

// The cases cover both values of unlimited, a zero balance, the lowest int64 (so the sign and full
// width survive), a variant with no fields, and an error text with quotes, a backslash, a newline
// and a non-ASCII letter, which is expected to pass through unescaped.
TEST(HealthJson, EachVariantWritesStateFirstThenItsFields) {
    struct Case {
        Health health;
        std::string want;
    };
    const Case cases[] = {
        {Health{Health::Connected{12'500'000, false}},
         R"({"state":"connected","balance_micro":12500000,"unlimited":false})"},
        {Health{Health::Connected{0, true}},
         R"({"state":"connected","balance_micro":0,"unlimited":true})"},
        {Health{Health::LowBalance{999'999}}, R"({"state":"low_balance","balance_micro":999999})"},
        {Health{Health::LowBalance{std::numeric_limits<std::int64_t>::min()}},
         R"({"state":"low_balance","balance_micro":-9223372036854775808})"},
        {Health{Health::Unlinked{}}, R"({"state":"unlinked"})"},
        {Health{Health::Offline{"gateway status 502"}},
         R"({"state":"offline","error":"gateway status 502"})"},
        {Health{Health::Offline{"say \"hi\" \\ ü\n"}},
         R"({"state":"offline","error":"say \"hi\" \\ ü\n"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::dump_compact(health_to_json(c.health)), c.want);
}

// "before" is set first to show the writer leaves other keys alone. After the second call "health"
// still appears once, so a later write replaces the earlier null.
TEST(HealthJson, TheFieldWriterWritesNullForNoHealth) {
    json::Value obj = json::Value::object();
    obj["before"] = 1;
    serialize_health_field(obj, std::nullopt);
    EXPECT_EQ(json::dump_compact(obj), R"({"before":1,"health":null})");
    serialize_health_field(obj, Health{Health::Unlinked{}});
    EXPECT_EQ(json::dump_compact(obj), R"({"before":1,"health":{"state":"unlinked"}})");
}

TEST(HealthJson, TheEventCarriesHealthThenFailures) {
    EXPECT_EQ(
        json::dump_compact(health_event_to_json(HealthEvent{Health{Health::Offline{"x"}}, 4})),
        R"({"health":{"state":"offline","error":"x"},"failures":4})");
    // With no health the event still writes the key, as null, and a zero failure count is written
    // as 0.
    EXPECT_EQ(json::dump_compact(health_event_to_json(HealthEvent{std::nullopt, 0})),
              R"({"health":null,"failures":0})");
}

// Changing the original after the copy is made must leave the copy's error text as it was.
TEST(HealthClone, IsAnIndependentCopy) {
    Health original{Health::Offline{"network error: refused"}};
    Health copy = clone_health(original);
    std::get<Health::Offline>(original.value).error = "changed";
    EXPECT_EQ(std::get<Health::Offline>(copy.value).error, "network error: refused");
    EXPECT_TRUE(copy.is_offline());
    EXPECT_FALSE(clone_health(Health{Health::Unlinked{}}).is_offline());
}

}  // namespace
}  // namespace vc
