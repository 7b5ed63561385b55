#pragma once
// The health monitor: checks the stored key and the balance again and again, keeps the last
// result in AppState and sends it to the page as "health".

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "health.hpp"
#include "json.hpp"

namespace vc {

inline constexpr std::string_view HEALTH_EVENT = "health";

// Payload of "health".
struct HealthEvent {
    std::optional<Health> health;
    std::uint32_t failures = 0;
};

json::Value health_event_to_json(const HealthEvent& e);

// Runs for the life of the process; spawned detached by setup_app once App is registered.
asio::awaitable<void> run_health_monitor(AppHandle app);

}  // namespace vc
