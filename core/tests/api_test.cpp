/*
 * Exercises the API layer from outside: endpoint URL normalisation, endpoint lookup in the
 * environment, the text of each ApiError kind, and the JSON readers and writer for the started,
 * linked and account replies. The readers take a reply either as an object with members in any
 * order or as a positional array, and the tables pin down which inputs they refuse. The
 * environment test sets process variables and unsets them before returning so later tests start
 * clean.
 */
#include "api.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "json.hpp"
#include "text.hpp"

namespace vc {
namespace {

using json::Value;

TEST(ApiEndpoints, TrailingSlashesAreRemoved) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://velmora.test", "https://velmora.test"},
        {"https://velmora.test/", "https://velmora.test"},
        {"https://velmora.test///", "https://velmora.test"},
        {"https://velmora.test/base//", "https://velmora.test/base"},
        {"/", ""},
        {"///", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_trailing_slashes(c.in), c.out) << c.in;
    // make_endpoints applies the same stripping to both the site address and the API address.
    auto e = make_endpoints("http://a//", "http://b/");
    EXPECT_EQ(e.site, "http://a");
    EXPECT_EQ(e.api, "http://b");
}

// An unset variable and one holding only spaces both fall back to the built-in defaults. The test
// also requires those defaults to be https URLs.
TEST(ApiEndpoints, FromEnvironmentWithBuiltInDefaults) {
    ::unsetenv(SITE_ENV_VAR);
    ::setenv(API_ENV_VAR, "   ", 1);
    auto e = endpoints_from_env();
    EXPECT_EQ(e.site, DEFAULT_SITE_URL);
    EXPECT_EQ(e.api, DEFAULT_API_URL);
    EXPECT_TRUE(e.site.starts_with("https://"));
    EXPECT_TRUE(e.api.starts_with("https://"));
    ::setenv(SITE_ENV_VAR, "http://127.0.0.1:9///", 1);
    ::setenv(API_ENV_VAR, "/", 1);
    // A set value is stripped and then used even when it strips to empty: "/" yields an empty API
    // URL, not the default.
    e = endpoints_from_env();
    EXPECT_EQ(e.site, "http://127.0.0.1:9");
    EXPECT_EQ(e.api, "");
    ::unsetenv(SITE_ENV_VAR);
    ::unsetenv(API_ENV_VAR);
}

// A server error keeps its status and body in the text. An empty body still leaves the ": "
// separator, as the 401 case shows.
TEST(ApiError, Texts) {
    EXPECT_EQ(format_api_error(ApiError::Network{"connect failed"}),
              "network error: connect failed");
    EXPECT_EQ(format_api_error(ApiError::KeyRefused{}), "the API key was refused");
    EXPECT_EQ(format_api_error(ApiError::Server{502, "bad gateway"}),
              "server error 502: bad gateway");
    EXPECT_EQ(format_api_error(ApiError::Server{401, ""}), "server error 401: ");
    EXPECT_EQ(api_error_to_string(ApiError::Server{500, "x"}), "server error 500: x");
    // A connect failure from the HTTP layer becomes a Network error carrying the same message
    // unchanged.
    auto e = api_error_from_http(HttpError{HttpErrorKind::connect, "could not connect to u"});
    ASSERT_TRUE(e.network());
    EXPECT_EQ(e.network()->message, "could not connect to u");
}

TEST(ApiReaders, StartedInAnyOrderAndAsArray) {
    // This body differs from the next one only by the repeated "a" deep inside a member the reader
    // does not use. Its refusal shows that duplicates are checked across the whole document, not
    // just among the fields read.
    auto a = parse_started(R"( {"expires_in":900,"interval":5,"verification_url":"https://v/x?c=1",
        "user_code":"AB\u0043D","device_code":"dc","later":{"nested":[1,{"a":1,"a":1}]}} )");
    EXPECT_FALSE(a) << "a repeated member anywhere in the document is refused";
    auto b = parse_started(R"( {"expires_in":900,"interval":5,"verification_url":"https://v/x?c=1",
        "user_code":"AB\u0043D","device_code":"dc","later":{"nested":[1,{"a":1}]}} )");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->device_code, "dc");
    EXPECT_EQ(b->user_code, "ABCD");
    EXPECT_EQ(b->verification_url, "https://v/x?c=1");
    EXPECT_EQ(b->interval, 5u);
    EXPECT_EQ(b->expires_in, 900u);
    // The array form is positional in the order device_code, user_code, verification_url,
    // interval, expires_in and must have exactly five elements. The last value here is the largest
    // 64-bit unsigned integer and is accepted.
    auto c = parse_started(R"(["dc","U","https://v",1,18446744073709551615])");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->expires_in, 18446744073709551615ull);
    EXPECT_FALSE(parse_started(R"(["dc","U","https://v",1])"));
    EXPECT_FALSE(parse_started(R"(["dc","U","https://v",1,2,3])"));
}

TEST(ApiReaders, StartedRefusals) {
    // Each body breaks one rule: a duplicate member; a negative, fractional, exponent-form, 2^64
    // or quoted interval; text after the document; a bare string; or empty input.
    const char* bad[] = {
        R"({"device_code":"d","device_code":"e","user_code":"u","verification_url":"v","interval":1,"expires_in":2})",
        R"({"device_code":"d","user_code":"u","verification_url":"v","interval":-1,"expires_in":2})",
        R"({"device_code":"d","user_code":"u","verification_url":"v","interval":1.5,"expires_in":2})",
        R"({"device_code":"d","user_code":"u","verification_url":"v","interval":1e1,"expires_in":2})",
        R"({"device_code":"d","user_code":"u","verification_url":"v","interval":18446744073709551616,"expires_in":2})",
        R"({"device_code":"d","user_code":"u","verification_url":"v","interval":"1","expires_in":2})",
        R"({"device_code":"d","user_code":"u","verification_url":"v","interval":1,"expires_in":2} {})",
        R"("started")",
        "",
    };
    for (const char* body : bad)
        EXPECT_FALSE(parse_started(body)) << body;
}

// With several members missing, the error names device_code, the first in declared order. For
// linked, the empty account object makes the error name the nested member it lacks.
TEST(ApiReaders, FirstMissingMemberIsReported) {
    auto r = parse_started(R"({"user_code":"u","expires_in":1})");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("device_code"), std::string::npos) << r.error();
    auto l = parse_linked(R"({"api_key":"k","key_id":1,"key_prefix":"p","account":{}})");
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().find("email_masked"), std::string::npos) << l.error();
}

// key_id takes the full signed 64-bit range: both ends are accepted and one past the maximum is
// refused. In array form the account is itself a positional array, and an empty one is refused.
TEST(ApiReaders, LinkedAndSignedRange) {
    auto l = parse_linked(
        R"({"account":{"email_masked":"a***@b.c","id":7},"key_prefix":"vk-","key_id":-9223372036854775808,"api_key":"vk-1"})");
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->api_key, "vk-1");
    EXPECT_EQ(l->key_id, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(l->account.email_masked, "a***@b.c");
    auto arr = parse_linked(R"(["k",9223372036854775807,"p",["e"]])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->key_id, std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(parse_linked(R"(["k",9223372036854775808,"p",["e"]])"));
    EXPECT_FALSE(parse_linked(R"(["k",1,"p",[]])"));
    EXPECT_FALSE(parse_linked(R"(["k",1,"p",{"email_masked":"e","email_masked":"f"}])"));
}

TEST(ApiReaders, Account) {
    struct Case {
        const char* body;
        bool ok;
        std::int64_t balance;
        bool unlimited;
    };
    // balance_micro may be negative but must be an integer. balance_unlimited is optional and
    // false when absent, but when present it must be a boolean, so null and 1 are refused. The
    // array form takes two or three elements.
    const Case cases[] = {
        {R"({"email_masked":"e","balance_micro":5})", true, 5, false},
        {R"({"email_masked":"e","balance_micro":-5,"balance_unlimited":true})", true, -5, true},
        {R"({"email_masked":"e","balance_micro":5,"balance_unlimited":null})", false, 0, false},
        {R"({"email_masked":"e","balance_micro":5,"balance_unlimited":1})", false, 0, false},
        {R"({"email_masked":"e","balance_micro":0.5})", false, 0, false},
        {R"({"email_masked":"e"})", false, 0, false},
        {R"(["e",7])", true, 7, false},
        {R"(["e",7,true])", true, 7, true},
        {R"(["e"])", false, 0, false},
    };
    for (const auto& c : cases) {
        auto a = parse_account(c.body);
        ASSERT_EQ(a.has_value(), c.ok) << c.body;
        if (!a)
            continue;
        EXPECT_EQ(a->email_masked, "e");
        EXPECT_EQ(a->balance_micro, c.balance) << c.body;
        EXPECT_EQ(a->balance_unlimited, c.unlimited) << c.body;
    }
}

TEST(ApiReaders, NumbersOutOfRange) {
    // Out-of-range numbers in members the reader does not use, including one inside a nested
    // array, are skipped without error. The same value in balance_micro fails with the exact
    // message checked below.
    for (const char* x : {"1e400", "-1e400", "123456789012345678901234567890", "-0.0e-5"}) {
        const std::string body = std::string(R"({"x":)") + x +
                                 R"(,"email_masked":"e","balance_micro":5,"y":[)" + x + "]}";
        auto a = parse_account(body);
        ASSERT_TRUE(a) << body << ": " << a.error();
        EXPECT_EQ(a->email_masked, "e");
        EXPECT_EQ(a->balance_micro, 5);
    }
    auto a = parse_account(R"({"email_masked":"e","balance_micro":-1e400})");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "`balance_micro`: invalid value: number out of range");
}

// started_to_json writes members in the order of the struct's fields, which is also the order the
// array form of the reader takes.
TEST(ApiReaders, StartedIsWrittenInDeclaredOrder) {
    Started s{"dc", "UC", "https://v/?c=UC", 5, 900};
    EXPECT_EQ(json::dump_compact(started_to_json(s)),
              R"({"device_code":"dc","user_code":"UC","verification_url":"https://v/?c=UC",)"
              R"("interval":5,"expires_in":900})");
}

}  // namespace
}  // namespace vc
