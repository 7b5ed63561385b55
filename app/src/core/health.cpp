/*
 * Turns a Health into the JSON the page reads: a "state" name chosen by the variant's alternative,
 * followed by that alternative's fields. The balance is written by the shared field writer, so
 * every object spells that field the same way.
 */
#include "health.hpp"

#include <type_traits>

namespace vc {

json::Value health_to_json(const Health& h) {
    json::Value out = json::Value::object();
    // if constexpr keeps one branch per alternative; the final else is reached only by Offline,
    // the last of the four. For example, LowBalance{250000} becomes
    // {"state":"low_balance","balance_micro":250000}.
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Health::Connected>) {
                out["state"] = "connected";
                serialize_balance_micro_field(out, v.balance_micro);
                out["unlimited"] = v.unlimited;
            } else if constexpr (std::is_same_v<V, Health::LowBalance>) {
                out["state"] = "low_balance";
                serialize_balance_micro_field(out, v.balance_micro);
            } else if constexpr (std::is_same_v<V, Health::Unlinked>) {
                out["state"] = "unlinked";
            } else {
                out["state"] = "offline";
                out["error"] = v.error;
            }
        },
        h.value);
    return out;
}

void serialize_health_field(json::Value& object, const std::optional<Health>& health) {
    // An absent health is written as JSON null rather than left out, so the member is always
    // present.
    object["health"] = health ? health_to_json(*health) : json::Value(nullptr);
}

void serialize_balance_micro_field(json::Value& object, std::int64_t balance_micro) {
    object["balance_micro"] = balance_micro;
}

Health clone_health(const Health& h) {
    return Health{h.value};
}

}  // namespace vc
