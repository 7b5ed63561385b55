#pragma once
// The device-login poll task.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api.hpp"
#include "app_state.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "keystore.hpp"

namespace vc {

inline constexpr std::string_view LINK_EVENT = "link";

// Payload of "link": status "linked", "network", "key_limit", "denied" or "expired"; detail is
// the error text of "network", null otherwise.
struct LinkEvent {
    std::string status;
    std::optional<std::string> detail;
};

json::Value link_event_to_json(const LinkEvent& e);
void emit_link_event(const AppHandle& app, std::string_view status,
                     std::optional<std::string> detail);

// Polls the service for the device code of `started` until it is confirmed, refused or
// expired, then takes the key into use. Spawned by link_start, which keeps its handle; an
// abort ends it at its next wait without an event.
asio::awaitable<void> poll_device_login(AppHandle app, HttpClient client, Endpoints endpoints,
                                        Started started);

}  // namespace vc
