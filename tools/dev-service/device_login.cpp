/*
 * Serves the site's pages and the device login flow. start records a pending login under a random
 * device code, with a user code and an expiry. The verification form marks that login approved or
 * denied by its user code. poll reports the state until an approved login is delivered once,
 * issuing a new key into ApiKeys. A non-empty poll script overrides this, answering each poll with
 * its next step. unlink and account check the request's key against ApiKeys.
 */
#include "device_login.hpp"

#include <utility>

#include <fmt/format.h>

#include "random_token.hpp"
#include "reply_spec.hpp"

namespace devsvc {
namespace {

// A user code is two groups of four characters from this set joined by a dash, nine characters in
// all.
constexpr std::string_view USER_CODE_ALPHABET = "BCDFGHJKLMNPQRSTVWXZ";

Json default_account() {
    return Json{{"email_masked", "d***@example.com"},
                {"balance_micro", 12'500'000},
                {"balance_unlimited", false}};
}

// A poll that gets no key yet (or never will).
Reply poll_refused(std::string_view code) {
    return json_reply(400, Json{{"error", code}});
}

// Escapes the characters that could end the element or the double-quoted attribute the code is
// placed in. Single quotes are left as they are.
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

DeviceLogin::DeviceLogin(ApiKeys& keys) : keys_(keys) {
    reset();
}

// serial_ and port_ are not reset, so key ids keep rising across resets.
void DeviceLogin::reset() {
    interval_ = 5;
    expires_in_ = 900;
    poll_script_.clear();
    logins_.clear();
    account_ = default_account();
}

std::expected<bool, std::string> DeviceLogin::apply(std::string_view key, const Json& value) {
    if (key == "device_interval" || key == "device_expires_in") {
        auto n = number_member(key, value);
        if (!n)
            return std::unexpected(std::move(n.error()));
        auto& field = key == "device_interval" ? interval_ : expires_in_;
        field = *n;
        return true;
    }
    if (key == "poll") {
        if (!value.is_array())
            return std::unexpected("poll must be an array");
        // Replaces any steps left over from an earlier script.
        poll_script_.assign(value.begin(), value.end());
        return true;
    }
    if (key == "account") {
        // Stored as given and sent unchanged by the account reply.
        account_ = value;
        return true;
    }
    return false;
}

Reply DeviceLogin::reply(const Request& req) {
    const auto& p = req.path;
    if (p == "/api/device/start")
        return start(req);
    if (p == "/api/device/poll")
        return poll(req);
    if (p == "/api/device/unlink")
        return unlink(req);
    if (p == "/api/device/account")
        return account(req);
    if (p == "/device")
        return req.method == "POST" ? verification_answer(req) : verification_page(req);
    if (p == "/" || p == "/dashboard") {
        return html_reply(200,
                          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora "
                          "stand-in</title></head><body><h1>Velmora stand-in dashboard</h1>"
                          "<p id=\"keys\">API keys are issued by linking a device.</p>"
                          "<p id=\"billing\">Balance: see /api/device/account.</p></body></html>");
    }
    // Any other path gets 404, whatever the method.
    return error_reply(404, "not_found_error", fmt::format("no such page: {}", p));
}

Reply DeviceLogin::start(const Request& req) {
    if (req.method != "POST")
        return error_reply(405, "invalid_request_error", "use POST");
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("install_id"))
        return json_reply(
            400, Json{{"error", "invalid_request"}, {"message", "install_id is required"}});
    // The device code is 40 characters from ID_ALPHABET and keys logins_. install_id only has to
    // be present; it is not kept.
    std::string device_code = random_token(40, ID_ALPHABET);
    std::string user_code =
        random_token(4, USER_CODE_ALPHABET) + "-" + random_token(4, USER_CODE_ALPHABET);
    // The expiry is fixed here from the expires_in_ in force at start, so a later
    // device_expires_in does not move it.
    logins_[device_code] =
        Login{user_code, std::chrono::steady_clock::now() + std::chrono::seconds(expires_in_)};
    // port_ stays 0 until set_port is called, and the URL carries whatever it holds.
    return json_reply(200,
                      Json{{"device_code", device_code},
                           {"user_code", user_code},
                           {"verification_url",
                            fmt::format("http://127.0.0.1:{}/device?code={}", port_, user_code)},
                           {"interval", interval_},
                           {"expires_in", expires_in_}});
}

Reply DeviceLogin::linked_reply() {
    // key_id is 1000 plus a running count, so the first key is 1001. key_prefix is the 8-character
    // fixed prefix plus the first 4 hex digits. The account here is fixed and ignores the account
    // member.
    ++serial_;
    std::string key = "vk-live-" + random_token(32, "0123456789abcdef");
    keys_.add(key);
    return json_reply(200, Json{{"api_key", key},
                                {"key_id", static_cast<std::int64_t>(1000 + serial_)},
                                {"key_prefix", key.substr(0, 12)},
                                {"account", Json{{"email_masked", "d***@example.com"}}}});
}

Reply DeviceLogin::poll(const Request& req) {
    if (req.method != "POST")
        return error_reply(405, "invalid_request_error", "use POST");
    // While steps remain, the body is not parsed at all; each POST uses up one step.
    if (!poll_script_.empty())
        return scripted_poll();

    auto body = Json::parse(req.body, nullptr, false);
    std::string device_code;
    // A missing or non-string device code stays empty, matches no login and gets the unknown code
    // reply.
    if (body.is_object() && body.contains("device_code") && body["device_code"].is_string())
        device_code = body["device_code"].get<std::string>();
    auto it = logins_.find(device_code);
    if (it == logins_.end())
        return json_reply(400,
                          Json{{"error", "invalid_request"}, {"message", "unknown device code"}});
    auto& login = it->second;
    // After delivery the login answers expired_token, so it yields at most one key. Expiry is
    // checked before state, so a login approved too late is still refused.
    if (login.delivered || std::chrono::steady_clock::now() >= login.expires)
        return poll_refused("expired_token");
    switch (login.state) {
        case Login::State::Pending:
            return poll_refused("authorization_pending");
        case Login::State::Denied:
            return poll_refused("access_denied");
        case Login::State::Approved:
            login.delivered = true;
            return linked_reply();
    }
    return poll_refused("authorization_pending");
}

// The next step of the poll script, whatever the request's device code.
Reply DeviceLogin::scripted_poll() {
    // Steps are used front first. An object step is a reply spec, and a spec that fails becomes a
    // 500.
    Json step = std::move(poll_script_.front());
    poll_script_.erase(poll_script_.begin());
    if (step.is_object()) {
        Reply r;
        if (auto err = apply_spec(step, r))
            return error_reply(500, "api_error", *err);
        return r;
    }
    // A step that is neither object nor string gets an empty name and falls through to the unknown
    // step error.
    auto name = step.is_string() ? step.get<std::string>() : std::string{};
    if (name == "linked")
        return linked_reply();
    if (name == "pending")
        return poll_refused("authorization_pending");
    if (name == "slow_down")
        return poll_refused("slow_down");
    if (name == "denied")
        return poll_refused("access_denied");
    if (name == "expired")
        return poll_refused("expired_token");
    if (name == "key_limit")
        return json_reply(403, Json{{"error", "key_limit"},
                                    {"message", "this account has too many device keys"}});
    return error_reply(500, "api_error", fmt::format("unknown poll step {}", dump(step)));
}

Reply DeviceLogin::unlink(const Request& req) {
    if (req.method != "POST")
        return error_reply(405, "invalid_request_error", "use POST");
    // remove finds the key the same way accepts does, so the default key can also be unlinked
    // until reset.
    if (!keys_.remove(req))
        return error_reply(401, "authentication_error", "invalid API key");
    return json_reply(200, Json{{"ok", true}});
}

Reply DeviceLogin::account(const Request& req) {
    if (req.method != "GET")
        return error_reply(405, "invalid_request_error", "use GET");
    if (!keys_.accepts(req))
        return error_reply(401, "authentication_error", "invalid API key");
    return json_reply(200, account_);
}

Reply DeviceLogin::verification_page(const Request& req) {
    // The code is escaped before it goes into both the shown text and the hidden field's value.
    auto code = param(req.query, "code").value_or("");
    return html_reply(
        200,
        fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>Link a device"
                    "</title></head><body><h1>Link Velmora Connect</h1>"
                    "<p>Confirm that this code matches the one shown in the app:</p>"
                    "<p><strong>{0}</strong></p><form method=\"post\" action=\"/device\">"
                    "<input type=\"hidden\" name=\"code\" value=\"{0}\">"
                    "<button name=\"action\" value=\"approve\">Approve</button> "
                    "<button name=\"action\" value=\"deny\">Deny</button></form></body></html>",
                    html_escape(code)));
}

Reply DeviceLogin::verification_answer(const Request& req) {
    // Both values come from the url-encoded form body. Any action other than deny approves,
    // including a missing one.
    auto code = param(req.body, "code").value_or("");
    auto action = param(req.body, "action").value_or("");
    // Only the first login whose user code matches exactly, case included, is changed. Neither
    // expiry nor delivery is checked here.
    for (auto& [device_code, login] : logins_) {
        if (login.user_code != code)
            continue;
        login.state = action == "deny" ? Login::State::Denied : Login::State::Approved;
        return html_reply(200, action == "deny"
                                   ? "<!doctype html><p>The device was not linked.</p>"
                                   : "<!doctype html><p>Device linked. You can close this "
                                     "page.</p>");
    }
    return html_reply(404, "<!doctype html><p>Unknown code.</p>");
}

}  // namespace devsvc
