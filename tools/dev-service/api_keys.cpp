/*
 * Keeps the accepted API keys, starting with one default key, and matches requests against them. A
 * request's key is taken from a Bearer authorization header, or from x-api-key only when no
 * authorization header is present. accepts and remove both look keys up through find, and the
 * api_keys control member replaces the whole list.
 */
#include "api_keys.hpp"

#include <algorithm>
#include <optional>

#include "text.hpp"

namespace devsvc {
namespace {

constexpr const char* DEFAULT_API_KEY = "vk-dev-key";

// `Authorization: Bearer KEY`, else `x-api-key`.
std::optional<std::string> request_key(const Request& req) {
    // An authorization header that is not "Bearer " followed by at least one character yields no
    // key, even when x-api-key is also sent.
    if (auto auth = header(req, "authorization")) {
        if (auth->size() > 7 && vc::ascii_lower(auth->substr(0, 7)) == "bearer ")
            return auth->substr(7);
        return std::nullopt;
    }
    if (auto k = header(req, "x-api-key"))
        return *k;
    return std::nullopt;
}

}  // namespace

ApiKeys::ApiKeys() {
    reset();
}

std::vector<std::string>::const_iterator ApiKeys::find(const Request& req) const {
    auto key = request_key(req);
    return key ? std::find(keys_.begin(), keys_.end(), *key) : keys_.end();
}

bool ApiKeys::accepts(const Request& req) const {
    return find(req) != keys_.end();
}

void ApiKeys::add(std::string key) {
    keys_.push_back(std::move(key));
}

bool ApiKeys::remove(const Request& req) {
    auto it = find(req);
    if (it == keys_.end())
        return false;
    keys_.erase(it);
    return true;
}

void ApiKeys::reset() {
    keys_ = {DEFAULT_API_KEY};
}

std::expected<bool, std::string> ApiKeys::apply(std::string_view key, const Json& value) {
    if (key != "api_keys")
        return false;
    if (!value.is_array())
        return std::unexpected("api_keys must be an array of strings");
    // Cleared first, so a non-string element leaves only the keys read before it.
    keys_.clear();
    for (const auto& k : value) {
        if (!k.is_string())
            return std::unexpected("api_keys must be an array of strings");
        keys_.push_back(k.get<std::string>());
    }
    return true;
}

}  // namespace devsvc
