// The account reply reader.

#include "api.hpp"
#include "fuzz.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto account = vc::parse_account(vc::fuzz::as_text(data, size));
    // Only a reply that parses is checked: its masked email must still be valid UTF-8, whatever
    // bytes came in.
    if (account)
        FUZZ_CHECK(vc::is_valid_utf8(account->email_masked));
    return 0;
}
