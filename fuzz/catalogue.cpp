// The catalogue reply reader.

#include <cmath>

#include "api.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto catalogue = vc::parse_catalogue(vc::fuzz::as_text(data, size));
    if (!catalogue)
        return 0;
    // Any parsed catalogue, however odd its numbers, must give each model's cache read price, when
    // it has one, as a finite value: no NaN or infinity.
    for (const auto& model : catalogue->models) {
        if (model.cache_pricing && model.cache_pricing->cache_read_price)
            FUZZ_CHECK(std::isfinite(*model.cache_pricing->cache_read_price));
    }
    return 0;
}
