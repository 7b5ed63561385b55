#pragma once
// The account's health as the last check found it, and its JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json.hpp"

namespace vc {

// A limited account below this balance (millionths of a US dollar) is low.
inline constexpr std::int64_t LOW_BALANCE_THRESHOLD_MICRO = 1'000'000;

struct Health {
    struct Connected {
        std::int64_t balance_micro = 0;
        bool unlimited = false;
    };
    struct LowBalance {
        std::int64_t balance_micro = 0;
    };
    struct Unlinked {};
    struct Offline {
        std::string error;
    };

    std::variant<Connected, LowBalance, Unlinked, Offline> value;

    bool is_offline() const { return std::holds_alternative<Offline>(value); }
};

// {"state": <variant name>, then the variant's fields in order}.
json::Value health_to_json(const Health& h);

// Writes the member "health" of `object`: the Health's JSON, or null.
void serialize_health_field(json::Value& object, const std::optional<Health>& health);
// Writes the member "balance_micro" of `object` as a signed integer.
void serialize_balance_micro_field(json::Value& object, std::int64_t balance_micro);

Health clone_health(const Health& h);

}  // namespace vc
