#pragma once
// What every service request shares: the base URLs, the error type and its texts, and the
// service's reply types with their strict readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_client.hpp"
#include "json.hpp"
#include "version.hpp"

namespace vc {

inline constexpr std::string_view DEFAULT_SITE_URL = "https://velmora.net";
inline constexpr std::string_view DEFAULT_API_URL = "https://api.velmora.net";
inline constexpr const char* SITE_ENV_VAR = "VELMORA_CONNECT_SITE";
inline constexpr const char* API_ENV_VAR = "VELMORA_CONNECT_API";
// Error bodies are kept to this many characters.
inline constexpr std::size_t ERROR_BODY_CHARS = 300;

// The site and API base URLs, never with a trailing "/".
struct Endpoints {
    std::string site;
    std::string api;
};

Endpoints make_endpoints(std::string_view site, std::string_view api);
// VELMORA_CONNECT_SITE / VELMORA_CONNECT_API when set and not blank, else the built-in URLs.
Endpoints endpoints_from_env();
Endpoints clone_endpoints(const Endpoints& e);

// A failed service call.
struct ApiError {
    struct Network {
        std::string message;  // the HTTP client's own description
    };
    struct KeyRefused {};
    struct Server {
        std::uint16_t status = 0;
        std::string body;  // at most ERROR_BODY_CHARS characters
    };

    std::variant<Network, KeyRefused, Server> value;

    ApiError(Network n) : value(std::move(n)) {}
    ApiError(KeyRefused k) : value(k) {}
    ApiError(Server s) : value(std::move(s)) {}

    const Network* network() const { return std::get_if<Network>(&value); }
    bool key_refused() const { return std::holds_alternative<KeyRefused>(value); }
    const Server* server() const { return std::get_if<Server>(&value); }
};

std::string format_api_error(const ApiError& e);
std::string api_error_to_string(ApiError&& e);
ApiError api_error_from_http(const HttpError& e);
// For a reply whose status the caller did not accept: 401 is KeyRefused (body unread), any
// other status Server with the body's text cut to ERROR_BODY_CHARS characters.
asio::awaitable<ApiError> check_api_response(HttpResponse response);

// GET `url` with `key` as bearer token.
HttpRequest bearer_get(std::string url, std::string_view key);

// Reply types. Money in millionths of a US dollar.

struct Started {
    std::string device_code;
    std::string user_code;
    std::string verification_url;
    std::uint64_t interval = 0;
    std::uint64_t expires_in = 0;
};

struct AccountRef {
    std::string email_masked;
};

struct Linked {
    std::string api_key;
    std::int64_t key_id = 0;
    std::string key_prefix;
    AccountRef account;
};

struct Account {
    std::string email_masked;
    std::int64_t balance_micro = 0;
    bool balance_unlimited = false;
};

struct CachePricing {
    std::optional<double> cache_read_price;
};

struct Model {
    std::string slug;
    std::string name;
    std::string provider;
    std::uint64_t input_price = 0;
    std::uint64_t output_price = 0;
    std::optional<CachePricing> cache_pricing;
    std::optional<std::string> description;
};

struct Catalogue {
    std::vector<Model> models;
};

// Strict readers of a whole reply body: one JSON value, members in any order or the array
// form, undeclared members skipped, repeated or missing required members refused.
json::JsonResult<Started> parse_started(std::string_view body);
json::JsonResult<Linked> parse_linked(std::string_view body);
json::JsonResult<Account> parse_account(std::string_view body);
json::JsonResult<Catalogue> parse_catalogue(std::string_view body);

// `Started` as handed to the page: the five members in their declared order.
json::Value started_to_json(const Started& s);

}  // namespace vc
