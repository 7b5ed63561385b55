// The reply to a successful device poll (the linked key and its account).

#include "api.hpp"
#include "fuzz.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto linked = vc::parse_linked(vc::fuzz::as_text(data, size));
    if (linked)
        FUZZ_CHECK(vc::is_valid_utf8(linked->api_key));
    return 0;
}
