#pragma once
// The device-authorisation exchange (start, poll, unlink) and the account request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api.hpp"
#include "http_client.hpp"

namespace vc {

// The platform's own name, sent as `os` at device start.
#if defined(__APPLE__)
inline constexpr std::string_view DEVICE_OS = "macos";
#else
inline constexpr std::string_view DEVICE_OS = "linux";
#endif
inline constexpr std::size_t DEVICE_NAME_CHARS = 60;
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Computer";

// One poll's answer that is not an ApiError.
struct PollOutcome {
    enum class Kind { Pending, SlowDown, Denied, Expired, KeyLimit, Linked };
    Kind kind = Kind::Pending;
    std::optional<vc::Linked> linked;  // set exactly when kind == Linked
};

// The device name made from a raw host name: invalid UTF-8 replaced, cut to 60 characters,
// DEFAULT_DEVICE_NAME when nothing is left. nullopt stands for a host name that could not be had.
std::string device_name_from(std::optional<std::string_view> host_name);
// The same for this computer's host name.
std::string device_name();

asio::awaitable<std::expected<Started, ApiError>> device_start(HttpClient client, std::string site,
                                                               std::string install_id);
asio::awaitable<std::expected<PollOutcome, ApiError>> device_poll(HttpClient client,
                                                                  std::string site,
                                                                  std::string device_code);
// Success on 200 and on 401 (a key the service no longer knows is already unlinked).
asio::awaitable<std::expected<void, ApiError>> device_unlink(HttpClient client, std::string site,
                                                             std::string key);
asio::awaitable<std::expected<Account, ApiError>> fetch_account(HttpClient client, std::string site,
                                                                std::string key);

}  // namespace vc
