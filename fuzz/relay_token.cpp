// The relay's token reading and comparison: the input is an authorization value, an x-api-key
// value and a local token, separated by NUL bytes (a missing part is an absent header).

#include "fuzz.hpp"
#include "relay_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = vc::fuzz::as_text(data, size);
    const std::uint8_t which = vc::fuzz::take_byte(text);
    const std::string_view authorization = vc::fuzz::take_part(text);
    const std::string_view api_key = vc::fuzz::take_part(text);
    const std::string_view local = text;

    std::optional<std::string_view> auth_header;
    std::optional<std::string_view> key_header;
    if (which & 1)
        auth_header = authorization;
    if (which & 2)
        key_header = api_key;
    const auto token = vc::relay_detail::request_token(auth_header, key_header);
    if (!auth_header && !key_header)
        FUZZ_CHECK(!token.has_value());
    if (token) {
        FUZZ_CHECK(vc::relay_detail::tokens_equal(*token, *token));
        FUZZ_CHECK(vc::relay_detail::tokens_equal(*token, local) == (*token == local));
    }
    FUZZ_CHECK(vc::relay_detail::tokens_equal(authorization, api_key) ==
               (authorization == api_key));
    FUZZ_CHECK(vc::relay_detail::tokens_equal(local, local));
    return 0;
}
