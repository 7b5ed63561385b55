// The state file reader: any input is read; a state that reads is written, and what is written
// reads back to the same bytes.

#include "state.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = vc::parse_state(vc::fuzz::as_text(data, size));
    if (!state)
        return 0;
    const std::string written = vc::state_to_json(*state);
    auto again = vc::parse_state(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(vc::state_to_json(*again) == written);
    FUZZ_CHECK(again->install_id == state->install_id);
    FUZZ_CHECK(again->relay_port == state->relay_port);
    return 0;
}
