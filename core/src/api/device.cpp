#include "device.hpp"

#include <sys/utsname.h>

#include <cstring>

#include "text.hpp"

namespace vc {
namespace {

HttpRequest json_post(std::string url, const json::Value& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.add_header("content-type", "application/json");
    req.set_body(json::dump_compact(body));
    return req;
}

// The `error` member of a refused poll, or empty when the body carries none. Any JSON value
// is accepted here; only a string `error` in an object counts.
std::string poll_error_code(std::string_view text) {
    // The library would stop at a NUL byte and skip a byte-order mark; neither is JSON.
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF"))
        return {};
    // The strict parse keeps numbers too large for a double (1e400), which the library's own
    // refuses; the library's parse still takes a key given twice (the last one counts).
    auto strict = json::parse_strict(text);
    auto doc = strict ? std::move(*strict) : json::Value::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return {};
    auto it = doc.find("error");
    if (it == doc.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

std::optional<PollOutcome::Kind> poll_kind(std::string_view code) {
    using Kind = PollOutcome::Kind;
    if (code == "authorization_pending")
        return Kind::Pending;
    if (code == "slow_down")
        return Kind::SlowDown;
    if (code == "access_denied")
        return Kind::Denied;
    if (code == "expired_token")
        return Kind::Expired;
    if (code == "key_limit")
        return Kind::KeyLimit;
    return std::nullopt;
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// Reads the whole body and decodes it with `parse`; a read failure or a body that does not
// decode is the client's failure text.
template <class T, class Parse>
asio::awaitable<std::expected<T, ApiError>> read_reply(HttpResponse& response, Parse parse) {
    auto body = co_await response.read_all();
    if (!body)
        co_return std::unexpected(api_error_from_http(body.error()));
    auto value = parse(*body);
    if (!value)
        co_return std::unexpected(api_error_from_http(response.decode_error()));
    co_return std::move(*value);
}

// Sends `req`; a status of 200 to 299 is read as T, any other goes to check_api_response.
template <class T, class Parse>
asio::awaitable<std::expected<T, ApiError>> send_for_reply(const HttpClient& client,
                                                           HttpRequest req, Parse parse) {
    auto response = co_await client.send(req);
    if (!response)
        co_return std::unexpected(api_error_from_http(response.error()));
    if (!is_success(response->status()))
        co_return std::unexpected(co_await check_api_response(std::move(*response)));
    co_return co_await read_reply<T>(*response, parse);
}

}  // namespace

std::string device_name_from(std::optional<std::string_view> host_name) {
    if (!host_name)
        return std::string(DEFAULT_DEVICE_NAME);
    auto name = truncate_chars(utf8_lossy(*host_name), DEVICE_NAME_CHARS);
    if (name.empty())
        return std::string(DEFAULT_DEVICE_NAME);
    return name;
}

std::string device_name() {
    utsname u{};
    if (uname(&u) != 0)
        return device_name_from(std::nullopt);
    return device_name_from(std::string_view(u.nodename, strnlen(u.nodename, sizeof u.nodename)));
}

asio::awaitable<std::expected<Started, ApiError>> device_start(HttpClient client, std::string site,
                                                               std::string install_id) {
    json::Value body = json::Value::object();
    body["install_id"] = install_id;
    body["device_name"] = device_name();
    body["os"] = DEVICE_OS;
    body["app_version"] = APP_VERSION;
    co_return co_await send_for_reply<Started>(client, json_post(site + "/api/device/start", body),
                                               parse_started);
}

asio::awaitable<std::expected<PollOutcome, ApiError>> device_poll(HttpClient client,
                                                                  std::string site,
                                                                  std::string device_code) {
    json::Value body = json::Value::object();
    body["device_code"] = device_code;
    auto response = co_await client.send(json_post(site + "/api/device/poll", body));
    if (!response)
        co_return std::unexpected(api_error_from_http(response.error()));

    if (response->status() == 200) {
        auto linked = co_await read_reply<Linked>(*response, parse_linked);
        if (!linked)
            co_return std::unexpected(std::move(linked.error()));
        co_return PollOutcome{PollOutcome::Kind::Linked, std::move(*linked)};
    }

    // Every other status, 401 included, is judged by the error code alone.
    auto text = co_await response->text();
    std::string body_text = text ? std::move(*text) : std::string{};
    if (auto kind = poll_kind(poll_error_code(body_text)))
        co_return PollOutcome{*kind, std::nullopt};
    co_return std::unexpected(
        ApiError::Server{response->status(), truncate_chars(body_text, ERROR_BODY_CHARS)});
}

asio::awaitable<std::expected<void, ApiError>> device_unlink(HttpClient client, std::string site,
                                                             std::string key) {
    HttpRequest req = json_post(site + "/api/device/unlink", json::Value::object());
    req.set_bearer(key);
    auto response = co_await client.send(req);
    if (!response)
        co_return std::unexpected(api_error_from_http(response.error()));
    auto status = response->status();
    if (status == 200 || status == 401)
        co_return std::expected<void, ApiError>{};
    co_return std::unexpected(co_await check_api_response(std::move(*response)));
}

asio::awaitable<std::expected<Account, ApiError>> fetch_account(HttpClient client, std::string site,
                                                                std::string key) {
    co_return co_await send_for_reply<Account>(
        client, bearer_get(site + "/api/device/account", key), parse_account);
}

}  // namespace vc
