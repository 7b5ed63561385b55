/*
 * Turns service reply bodies into the reply structs, builds the base URLs and bearer GET requests,
 * and turns failed replies into ApiError values and texts. Each parse_* function hands the whole
 * body to json::parse_strict, then to a read_* function that opens a json::Record with the
 * struct's name and member names and pulls the members out through VC_TRY, which returns the first
 * failure. Nested members (account, cache_pricing, each model) go to their own readers, so an
 * error at any depth fails the whole parse.
 */
#include "api.hpp"

#include <fmt/format.h>

#include "env.hpp"
#include "error.hpp"
#include "text.hpp"

namespace vc {
namespace {

using json::JsonResult;
using json::Record;
using json::Value;

JsonResult<Started> read_started(const Value& v) {
    // In every reader here the last argument equals the number of members read with required_*,
    // five for Started.
    auto rec = VC_TRY(Record::open(
        v, "struct Started",
        {"device_code", "user_code", "verification_url", "interval", "expires_in"}, 5));
    Started s;
    // VC_TRY returns on the first failure, so when several members are wrong the one reported is
    // the earliest in this order.
    auto device_code = VC_TRY(rec.required_string("device_code"));
    auto user_code = VC_TRY(rec.required_string("user_code"));
    auto url = VC_TRY(rec.required_string("verification_url"));
    auto interval = VC_TRY(rec.required_int<std::uint64_t>("interval"));
    auto expires_in = VC_TRY(rec.required_int<std::uint64_t>("expires_in"));
    s.device_code = std::move(device_code);
    s.user_code = std::move(user_code);
    s.verification_url = std::move(url);
    s.interval = interval;
    s.expires_in = expires_in;
    return s;
}

JsonResult<AccountRef> read_account_ref(const Value& v) {
    auto rec = VC_TRY(Record::open(v, "struct AccountRef", {"email_masked"}, 1));
    auto email = VC_TRY(rec.required_string("email_masked"));
    return AccountRef{std::move(email)};
}

JsonResult<Linked> read_linked(const Value& v) {
    auto rec =
        VC_TRY(Record::open(v, "struct Linked", {"api_key", "key_id", "key_prefix", "account"}, 4));
    auto api_key = VC_TRY(rec.required_string("api_key"));
    auto key_id = VC_TRY(rec.required_int<std::int64_t>("key_id"));
    auto key_prefix = VC_TRY(rec.required_string("key_prefix"));
    auto account_value = VC_TRY(rec.required("account"));
    // The nested account goes through read_account_ref, so a bad or missing email_masked there
    // fails the whole Linked reply.
    auto account = VC_TRY(read_account_ref(*account_value));
    return Linked{std::move(api_key), key_id, std::move(key_prefix), std::move(account)};
}

JsonResult<Account> read_account(const Value& v) {
    // In the array form `balance_unlimited` may be left off.
    auto rec = VC_TRY(Record::open(v, "struct Account",
                                   {"email_masked", "balance_micro", "balance_unlimited"}, 2));
    auto email = VC_TRY(rec.required_string("email_masked"));
    auto balance = VC_TRY(rec.required_int<std::int64_t>("balance_micro"));
    // Absent reads as false; null is refused like any other non-boolean.
    auto unlimited = VC_TRY(rec.bool_or("balance_unlimited", false));
    return Account{std::move(email), balance, unlimited};
}

JsonResult<CachePricing> read_cache_pricing(const Value& v) {
    // No member is required, so an object without cache_read_price is still accepted.
    auto rec = VC_TRY(Record::open(v, "struct CachePricing", {"cache_read_price"}, 0));
    auto price = VC_TRY(rec.optional_double("cache_read_price"));
    return CachePricing{price};
}

JsonResult<Model> read_model(const Value& v) {
    auto rec = VC_TRY(Record::open(
        v, "struct Model",
        {"slug", "name", "provider", "input_price", "output_price", "cache_pricing", "description"},
        5));
    Model m;
    auto slug = VC_TRY(rec.required_string("slug"));
    auto name = VC_TRY(rec.required_string("name"));
    auto provider = VC_TRY(rec.required_string("provider"));
    auto input = VC_TRY(rec.required_int<std::uint64_t>("input_price"));
    auto output = VC_TRY(rec.required_int<std::uint64_t>("output_price"));
    m.slug = std::move(slug);
    m.name = std::move(name);
    m.provider = std::move(provider);
    m.input_price = input;
    m.output_price = output;
    // When cache_pricing is absent the model keeps an empty cache_pricing instead of failing.
    if (!rec.is_absent("cache_pricing")) {
        auto cache = VC_TRY(read_cache_pricing(*rec.get("cache_pricing")));
        m.cache_pricing = cache;
    }
    auto description = VC_TRY(rec.optional_string("description"));
    m.description = std::move(description);
    return m;
}

JsonResult<Catalogue> read_catalogue(const Value& v) {
    auto rec = VC_TRY(Record::open(v, "struct Catalogue", {"models"}, 1));
    auto models = VC_TRY(rec.required_array("models"));
    Catalogue c;
    // A single bad model fails the whole catalogue; no partial list is returned.
    c.models.reserve(models->size());
    for (const auto& item : *models) {
        auto m = VC_TRY(read_model(item));
        c.models.push_back(std::move(m));
    }
    return c;
}

template <class T, class Reader>
JsonResult<T> parse_with(std::string_view body, Reader reader) {
    // The body must parse as one JSON value before the reader sees it.
    auto doc = VC_TRY(json::parse_strict(body));
    return reader(doc);
}

}  // namespace

Endpoints make_endpoints(std::string_view site, std::string_view api) {
    // Stripping both URLs lets callers append a path that starts with "/" without doubling the
    // slash.
    return Endpoints{strip_trailing_slashes(site), strip_trailing_slashes(api)};
}

Endpoints endpoints_from_env() {
    return make_endpoints(env_or_default(SITE_ENV_VAR, DEFAULT_SITE_URL),
                          env_or_default(API_ENV_VAR, DEFAULT_API_URL));
}

Endpoints clone_endpoints(const Endpoints& e) {
    return Endpoints{e.site, e.api};
}

std::string format_api_error(const ApiError& e) {
    // ApiError holds one of three alternatives, so reaching the last return means KeyRefused.
    if (const auto* n = e.network())
        return fmt::format("network error: {}", n->message);
    if (const auto* s = e.server())
        return fmt::format("server error {}: {}", s->status, s->body);
    return "the API key was refused";
}

std::string api_error_to_string(ApiError&& e) {
    // Taking the error by rvalue and moving it into a local consumes the caller's value.
    ApiError taken = std::move(e);
    return format_api_error(taken);
}

ApiError api_error_from_http(const HttpError& e) {
    // Every HTTP client failure becomes Network, keeping only the client's text.
    return ApiError::Network{e.text};
}

asio::awaitable<ApiError> check_api_response(HttpResponse response) {
    // A 401 returns before the body is read.
    if (response.status() == 401)
        co_return ApiError::KeyRefused{};
    auto text = co_await response.text();
    // If reading the body fails the status is still reported, with an empty body; a 500-character
    // body keeps its first 300 characters.
    std::string body = text ? truncate_chars(*text, ERROR_BODY_CHARS) : std::string{};
    co_return ApiError::Server{response.status(), std::move(body)};
}

HttpRequest bearer_get(std::string url, std::string_view key) {
    HttpRequest req;
    req.method = "GET";
    req.url = std::move(url);
    req.set_bearer(key);
    return req;
}

json::JsonResult<Started> parse_started(std::string_view body) {
    return parse_with<Started>(body, read_started);
}

json::JsonResult<Linked> parse_linked(std::string_view body) {
    return parse_with<Linked>(body, read_linked);
}

json::JsonResult<Account> parse_account(std::string_view body) {
    return parse_with<Account>(body, read_account);
}

json::JsonResult<Catalogue> parse_catalogue(std::string_view body) {
    return parse_with<Catalogue>(body, read_catalogue);
}

// Members are set in the struct's declared order.
json::Value started_to_json(const Started& s) {
    json::Value v = json::Value::object();
    v["device_code"] = s.device_code;
    v["user_code"] = s.user_code;
    v["verification_url"] = s.verification_url;
    v["interval"] = s.interval;
    v["expires_in"] = s.expires_in;
    return v;
}

}  // namespace vc
