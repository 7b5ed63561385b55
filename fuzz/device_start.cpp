// The device-start reply reader; what reads is written in declared order and reads again alike.

#include "api.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto started = vc::parse_started(vc::fuzz::as_text(data, size));
    if (!started)
        return 0;
    const std::string written = vc::json::dump_compact(vc::started_to_json(*started));
    auto again = vc::parse_started(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->device_code == started->device_code);
    FUZZ_CHECK(again->user_code == started->user_code);
    FUZZ_CHECK(again->verification_url == started->verification_url);
    FUZZ_CHECK(again->interval == started->interval);
    FUZZ_CHECK(again->expires_in == started->expires_in);
    return 0;
}
