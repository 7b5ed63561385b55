/*
 * Tests how a device name is derived and the device-link requests (start, poll, account, unlink,
 * model-list probe) against a test service run by the ServiceRequestsTest fixture. Each request
 * test passes a request function to run(), then checks the value or the kind of ApiError it gets
 * back (server, network or key refused). It also checks what the service recorded through
 * last_request(): method, path, headers and body. reply_once and poll_script set the next replies
 * of one route, and service_.control sends a JSON spec that sets route replies, faults or the
 * account. Each spec must be sent before the call it is meant to affect.
 */
#include "device.hpp"

#include <stdlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api.hpp"
#include "dev_service.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "monitor.hpp"
#include "service_client.hpp"

namespace vc {
namespace {

using json::Value;

// --- device name ----------------------------------------------------------------------------

TEST(DeviceName, FromHostName) {
    // A plain host name passes through unchanged.
    EXPECT_EQ(device_name_from("laptop"), "laptop");
    // An empty host name and a missing one give the same fallback name.
    EXPECT_EQ(device_name_from(""), "Computer");
    EXPECT_EQ(device_name_from(std::nullopt), "Computer");
    // One character over the limit is dropped, so the cap is 60 characters.
    EXPECT_EQ(device_name_from(std::string(61, 'h')), std::string(60, 'h'));
    // Characters, not bytes: 70 two-byte characters keep 60 of them.
    std::string wide;
    // Seventy copies of a two-byte sequence: 140 bytes but 70 characters.
    for (int i = 0; i < 70; ++i)
        wide += "\xc3\xa9";
    // Keeping 60 characters means keeping 120 bytes, so the cut falls between characters and never
    // inside one.
    EXPECT_EQ(device_name_from(wide), wide.substr(0, 120));
    // The invalid trailing byte is replaced by the same three-byte sequence the error-body test
    // expects for invalid UTF-8, not dropped.
    EXPECT_EQ(device_name_from("box\xff"), "box\xef\xbf\xbd");
    // With no argument the name still comes out non-empty, through the fallback if needed.
    EXPECT_FALSE(device_name().empty());
}

// --- requests against the stand-in ----------------------------------------------------------

using DeviceRequests = test::ServiceRequestsTest;

// Start is a POST with a JSON body and no key, and the verification URL in the reply is built on
// the site given to the call.
TEST_F(DeviceRequests, StartSendsTheDeviceAndReadsStarted) {
    auto s = run(device_start(client_, site(), "0123abcd"));
    ASSERT_TRUE(s) << format_api_error(s.error());
    EXPECT_FALSE(s->device_code.empty());
    EXPECT_TRUE(s->verification_url.starts_with(site() + "/device?code=")) << s->verification_url;

    // last_request() gives the last request the service saw, as JSON with method, path, headers
    // and body.
    auto req = last_request();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/api/device/start");
    EXPECT_EQ(header_of(req, "content-type"), "application/json");
    EXPECT_EQ(header_of(req, "user-agent"), "velmora-connect/0.1.0");
    // Start runs before any key exists, so no authorization header may be sent.
    EXPECT_FALSE(header_of(req, "authorization"));
    Value expected{{"install_id", "0123abcd"},
                   {"device_name", device_name()},
                   {"os", "linux"},
                   {"app_version", "0.1.0"}};
    // The body is compared as compact JSON text, so key order and spacing matter here, not just
    // the values.
    EXPECT_EQ(req["body"].get<std::string>(), json::dump_compact(expected));
}

TEST_F(DeviceRequests, StartAccepts201AndRefuses401) {
    // reply_once gives the next request to this route this status and body, once; 201 is accepted
    // like 200.
    reply_once(
        "/api/device/start", 201,
        R"({"device_code":"d","user_code":"U","verification_url":"https://x","interval":2,"expires_in":60})");
    auto ok = run(device_start(client_, site(), "id"));
    ASSERT_TRUE(ok) << format_api_error(ok.error());
    // The interval is taken from the reply as given, 2 here.
    EXPECT_EQ(ok->interval, 2u);

    // A 401 becomes a refused key with a fixed message, whatever its body says.
    reply_once("/api/device/start", 401, "nope");
    auto refused = run(device_start(client_, site(), "id"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().key_refused());
    EXPECT_EQ(format_api_error(refused.error()), "the API key was refused");

    // A 200 whose body lacks required fields cannot be decoded, and that is filed as a network
    // error rather than a server error.
    reply_once("/api/device/start", 200, R"({"device_code":"d"})");
    auto undecodable = run(device_start(client_, site(), "id"));
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().network());
}

TEST_F(DeviceRequests, SiteWithTrailingSlashesGivesCleanPaths) {
    // make_endpoints strips trailing slashes, so site plus path has no doubled slash.
    auto e = make_endpoints(site() + "///", "");
    auto s = run(device_start(client_, e.site, "id"));
    ASSERT_TRUE(s) << format_api_error(s.error());
    EXPECT_EQ(last_request()["path"], "/api/device/start");
}

TEST_F(DeviceRequests, SiteOfOnlySlashesFailsBeforeSending) {
    // A site of only slashes strips to empty, and each request function then fails without
    // contacting the service.
    auto e = make_endpoints("///", "/");
    ASSERT_EQ(e.site, "");
    auto s = run(device_start(client_, e.site, "id"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().network()) << format_api_error(s.error());
    auto a = run(fetch_account(client_, e.site, "vk-dev-key"));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().network());
    auto p = run(probe_model_list(client_, e.api, "vk-dev-key"));
    EXPECT_FALSE(p);
    // Nothing reached the service, so nothing was recorded.
    EXPECT_TRUE(last_request().is_null());
}

// The outcome follows the exact error string in a top-level JSON object, not the HTTP status:
// slow_down at 201, 400 or 429 is the same SlowDown.
TEST_F(DeviceRequests, PollOutcomesFollowTheErrorCodeAlone) {
    using Kind = PollOutcome::Kind;
    struct Case {
        unsigned status;
        const char* body;
        std::optional<Kind> kind;  // nullopt: ApiError::Server
    };
    // Matching is case-sensitive and needs a string under error. Anything else becomes a server
    // error holding the status and body as received, including a 201 carrying a full key.
    const Case cases[] = {
        {400, R"({"error":"authorization_pending"})", Kind::Pending},
        {400, R"({"error":"slow_down","interval":10,"message":"later"})", Kind::SlowDown},
        {403, R"({"error":"access_denied"})", Kind::Denied},
        {401, R"({"error":"expired_token"})", Kind::Expired},
        {500, R"({"error":"key_limit"})", Kind::KeyLimit},
        {201, R"({"error":"slow_down"})", Kind::SlowDown},
        {429, R"({"error":"slow_down"})", Kind::SlowDown},
        {400, R"({"error":"Slow_Down"})", std::nullopt},
        {400, R"({"error":"SLOW_DOWN"})", std::nullopt},
        {400, R"({"error":5})", std::nullopt},
        {400, R"({"error":{"code":"slow_down"}})", std::nullopt},
        {400, R"(["slow_down"])", std::nullopt},
        {400, "slow_down", std::nullopt},
        {400, "", std::nullopt},
        {201, R"({"api_key":"k","key_id":1,"key_prefix":"p","account":{"email_masked":"e"}})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // poll_script gives the poll route one scripted reply per case.
        poll_script({Value{{"status", c.status}, {"body", c.body}}});
        auto r = run(device_poll(client_, site(), "dc"));
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
        if (c.kind) {
            ASSERT_TRUE(r) << format_api_error(r.error());
            EXPECT_EQ(r->kind, *c.kind);
            // Only a Linked outcome carries link data.
            EXPECT_FALSE(r->linked);
        } else {
            ASSERT_FALSE(r);
            ASSERT_TRUE(r.error().server()) << format_api_error(r.error());
            EXPECT_EQ(r.error().server()->status, c.status);
            // The raw body is kept so a caller can show what came back.
            EXPECT_EQ(r.error().server()->body, c.body);
        }
    }
    // After the loop this is the last case's request. Each poll sends the device code as a compact
    // JSON body.
    auto req = last_request();
    EXPECT_EQ(req["path"], "/api/device/poll");
    EXPECT_EQ(req["body"], R"({"device_code":"dc"})");
    EXPECT_EQ(header_of(req, "content-type"), "application/json");
}

TEST_F(DeviceRequests, PollCodeNeedsTheWholeBodyToBeJson) {
    // Raw bytes: a NUL after the value, a byte-order mark before it; a repeated member is
    // still JSON and its last value counts.
    const std::string code = "7b226572726f72223a22736c6f775f646f776e227d";  // {"error":"slow_down"}
    struct Case {
        std::string hex;
        bool slow_down;
    };
    const Case cases[] = {
        {code, true},
        {code + "0078", false},
        {"efbbbf" + code, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        poll_script({Value{{"status", 400}, {"body_hex", c.hex}}});
        auto r = run(device_poll(client_, site(), "dc"));
        if (c.slow_down) {
            ASSERT_TRUE(r) << format_api_error(r.error());
            EXPECT_EQ(r->kind, PollOutcome::Kind::SlowDown);
        } else {
            ASSERT_FALSE(r);
            ASSERT_TRUE(r.error().server()) << format_api_error(r.error());
            EXPECT_EQ(r.error().server()->status, 400);
        }
    }
    // With a repeated member the later value wins, so slow_down is read.
    poll_script({Value{{"status", 400}, {"body", R"({"error":"nope","error":"slow_down"})"}}});
    auto repeated = run(device_poll(client_, site(), "dc"));
    ASSERT_TRUE(repeated) << format_api_error(repeated.error());
    EXPECT_EQ(repeated->kind, PollOutcome::Kind::SlowDown);
}

// Numbers no double holds are valid JSON: beside the error code they change nothing.
TEST_F(DeviceRequests, PollCodeBesideNumbersOutOfRange) {
    // Numbers too big for a double must not make the parse fail; the error code is still found.
    for (const char* body :
         {R"({"error":"slow_down","interval":1e400})",
          R"({"retry":[-1e400,123456789012345678901234567890],"error":"slow_down"})"}) {
        SCOPED_TRACE(body);
        poll_script({Value{{"status", 400}, {"body", body}}});
        auto r = run(device_poll(client_, site(), "dc"));
        ASSERT_TRUE(r) << format_api_error(r.error());
        EXPECT_EQ(r->kind, PollOutcome::Kind::SlowDown);
    }
}

TEST_F(DeviceRequests, PollLinkedAndItsDecodingFailure) {
    // The linked script makes the service complete the link, and the reply's key and masked email
    // come through.
    poll_script({"linked"});
    auto r = run(device_poll(client_, site(), "dc"));
    ASSERT_TRUE(r) << format_api_error(r.error());
    ASSERT_EQ(r->kind, PollOutcome::Kind::Linked);
    ASSERT_TRUE(r->linked);
    EXPECT_FALSE(r->linked->api_key.empty());
    EXPECT_EQ(r->linked->account.email_masked, "d***@example.com");

    // A 200 without a key is not "pending": the body is simply not a Linked reply.
    poll_script({Value{{"status", 200}, {"body", R"({"error":"authorization_pending"})"}}});
    auto bad = run(device_poll(client_, site(), "dc"));
    ASSERT_FALSE(bad);
    ASSERT_TRUE(bad.error().network()) << format_api_error(bad.error());
    // rfind at position 0 checks that the text starts with the network prefix.
    EXPECT_EQ(format_api_error(bad.error()).rfind("network error: ", 0), 0u);
}

// Error bodies are capped at 300 characters, both in the stored body and in the formatted message.
TEST_F(DeviceRequests, LongErrorBodiesAreCutTo300Characters) {
    std::string html = "<html><body>";
    // resize pads the 12-character prefix with x up to 1000 bytes.
    html.resize(1000, 'x');
    poll_script({Value{{"status", 500}, {"body", html}}});
    auto r = run(device_poll(client_, site(), "dc"));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().server());
    EXPECT_EQ(r.error().server()->status, 500);
    EXPECT_EQ(r.error().server()->body, html.substr(0, 300));
    EXPECT_EQ(format_api_error(r.error()), "server error 500: " + html.substr(0, 300));

    // Characters, not bytes; invalid UTF-8 becomes U+FFFD.
    std::string hex = "ff";
    for (int i = 0; i < 400; ++i)
        hex += "c3a9";
    // A routes spec sets the account route's reply to a 502 with these raw bytes.
    service_.control(
        Value{{"routes", {{"/api/device/account", {{"status", 502}, {"body_hex", hex}}}}}}.dump());
    auto a = run(fetch_account(client_, site(), "vk-dev-key"));
    ASSERT_FALSE(a);
    ASSERT_TRUE(a.error().server());
    // The first 300 characters are the replacement sequence for the bad byte plus 299 two-byte
    // characters: 3 + 598 = 601 bytes.
    std::string expected = "\xef\xbf\xbd";
    for (int i = 0; i < 299; ++i)
        expected += "\xc3\xa9";
    EXPECT_EQ(a.error().server()->body, expected);
}

// With an error status the cut body yields the status and an empty body. With a success status the
// reply cannot be decoded and becomes a network error.
TEST_F(DeviceRequests, BodyThatBreaksOffIsEmptyTextOrANetworkError) {
    // The head announces the whole body, then the connection closes half-way.
    struct Case {
        const char* path;
        unsigned status;
        bool server;  // else ApiError::Network
    };
    const Case cases[] = {
        {"/api/device/poll", 500, true},    {"/api/device/poll", 200, false},
        {"/api/device/account", 502, true}, {"/api/device/account", 200, false},
        {"/api/device/start", 503, true},   {"/api/device/start", 201, false},
        {"/api/device/unlink", 500, true},
    };
    // Calls the request function for the path and returns its error, or nullopt on success.
    auto call = [&](std::string_view path) -> std::optional<ApiError> {
        // Generic, so each request's own result type can be passed in.
        auto error_of = [](auto r) -> std::optional<ApiError> {
            if (r)
                return std::nullopt;
            return std::move(r.error());
        };
        if (path == "/api/device/poll")
            return error_of(run(device_poll(client_, site(), "dc")));
        if (path == "/api/device/account")
            return error_of(run(fetch_account(client_, site(), "vk-dev-key")));
        if (path == "/api/device/start")
            return error_of(run(device_start(client_, site(), "id")));
        return error_of(run(device_unlink(client_, site(), "vk-dev-key")));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.path, c.status));
        // times 1 confines the truncate fault to the next request on that route.
        Value spec{{"status", c.status},
                   {"body", R"({"error":"slow_down","message":"a body long enough to cut"})"},
                   {"fault", "truncate"},
                   {"times", 1}};
        service_.control(Value{{"routes", {{c.path, spec}}}}.dump());
        auto e = call(c.path);
        // Every case must fail; a success would mean the cut body was accepted.
        ASSERT_TRUE(e);
        if (c.server) {
            ASSERT_TRUE(e->server()) << format_api_error(*e);
            EXPECT_EQ(e->server()->status, c.status);
            // The partial body is dropped, not kept.
            EXPECT_EQ(e->server()->body, "");
        } else {
            EXPECT_TRUE(e->network()) << format_api_error(*e);
        }
    }
}

// Unlink succeeds on 200 and on 401, where the key is already gone; 404, 500 and 204 are server
// errors.
TEST_F(DeviceRequests, Unlink) {
    struct Case {
        unsigned status;
        bool ok;
    };
    for (auto c :
         {Case{200, true}, Case{401, true}, Case{404, false}, Case{500, false}, Case{204, false}}) {
        reply_once("/api/device/unlink", c.status, "gone");
        auto r = run(device_unlink(client_, site(), "vk-dev-key"));
        SCOPED_TRACE(c.status);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            ASSERT_TRUE(r.error().server()) << format_api_error(r.error());
            EXPECT_EQ(r.error().server()->status, c.status);
            // A 204 reply has no body under HTTP, so the stored body is empty even though
            // reply_once gave one.
            EXPECT_EQ(r.error().server()->body, c.status == 204 ? "" : "gone");
        }
    }
    auto req = last_request();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/api/device/unlink");
    // Unlink posts an empty JSON object and sends the key as a bearer token.
    EXPECT_EQ(req["body"], "{}");
    EXPECT_EQ(header_of(req, "authorization"), "Bearer vk-dev-key");
    EXPECT_EQ(header_of(req, "content-type"), "application/json");

    // Against the service's own logic: the first unlink forgets the key, the second is a 401.
    EXPECT_TRUE(run(device_unlink(client_, site(), "vk-dev-key")));
    EXPECT_TRUE(run(device_unlink(client_, site(), "vk-dev-key")));
}

TEST_F(DeviceRequests, Account) {
    auto a = run(fetch_account(client_, site(), "vk-dev-key"));
    ASSERT_TRUE(a) << format_api_error(a.error());
    // The service's default account balance is 12,500,000 micro units.
    EXPECT_EQ(a->balance_micro, 12'500'000);
    auto req = last_request();
    EXPECT_EQ(req["method"], "GET");
    EXPECT_EQ(req["path"], "/api/device/account");
    EXPECT_EQ(header_of(req, "authorization"), "Bearer vk-dev-key");

    // An account spec replaces what the service returns; a negative balance is kept as it is.
    service_.control(R"({"account":{"balance_micro":-3,"email_masked":"e"}})");
    a = run(fetch_account(client_, site(), "vk-dev-key"));
    ASSERT_TRUE(a) << format_api_error(a.error());
    EXPECT_EQ(a->balance_micro, -3);
    EXPECT_FALSE(a->balance_unlimited);

    service_.control(
        R"({"account":{"email_masked":"e","balance_micro":0,"balance_unlimited":null}})");
    a = run(fetch_account(client_, site(), "vk-dev-key"));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().network()) << format_api_error(a.error());

    // A key the service does not know is refused.
    auto refused = run(fetch_account(client_, site(), "vk-other"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().key_refused());

    // The extra argument adds reply headers; retry-after does not change the formatted error.
    reply_once("/api/device/account", 429, "too many",
               Value::array({Value::array({"retry-after", "3"})}));
    auto limited = run(fetch_account(client_, site(), "vk-dev-key"));
    ASSERT_FALSE(limited);
    EXPECT_EQ(format_api_error(limited.error()), "server error 429: too many");
}

TEST_F(DeviceRequests, KeyThatIsNoHeaderValueIsNotSent) {
    // A key with CR or LF cannot be a header value, so the call fails before anything is sent.
    auto a = run(fetch_account(client_, site(), "bad\r\nx-injected: 1"));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().network());
    auto p = run(probe_model_list(client_, site(), "bad\nkey"));
    EXPECT_FALSE(p);
    EXPECT_TRUE(last_request().is_null());
}

TEST_F(DeviceRequests, RefusedConnectionIsANetworkError) {
    // The site is kept before stop so the calls go to a port that now refuses connections.
    std::string dead = site();
    service_.stop();
    auto s = run(device_start(client_, dead, "id"));
    ASSERT_FALSE(s);
    ASSERT_TRUE(s.error().network());
    EXPECT_FALSE(s.error().network()->message.empty());
    auto p = run(probe_model_list(client_, dead, "vk-dev-key"));
    ASSERT_FALSE(p);
    // The probe's error is only checked for being non-empty.
    EXPECT_FALSE(p.error().empty());
}

}  // namespace
}  // namespace vc
