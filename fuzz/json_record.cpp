// The strict JSON parse and the record reader: any input is parsed; what parses is written
// back and parses again to the same value, and a record opened on it reads every field kind.

#include <cmath>

#include "fuzz.hpp"
#include "json.hpp"

namespace {

using vc::json::Value;

bool has_infinity(const Value& v) {
    if (v.is_number_float())
        return !std::isfinite(v.get<double>());
    if (v.is_structured()) {
        for (const auto& item : v) {
            if (has_infinity(item))
                return true;
        }
    }
    return false;
}

void read_fields(const Value& v) {
    auto rec = vc::json::Record::open(v, "R", {"a", "b", "c", "d", "e", "f"}, 1);
    if (!rec)
        return;
    (void)rec->required_string("a");
    (void)rec->optional_int<std::uint16_t>("b");
    (void)rec->required_int<std::int64_t>("c");
    (void)rec->optional_double("d");
    (void)rec->bool_or("e", false);
    (void)rec->string_or("f", "x");
    (void)rec->required_int<std::uint64_t>("b");
    if (auto inner = rec->get("f"); inner != nullptr)
        read_fields(*inner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vc::fuzz::as_text(data, size);
    auto doc = vc::json::parse_strict(text);
    if (!doc)
        return 0;
    read_fields(*doc);
    const std::string compact = vc::json::dump_compact(*doc);
    const std::string pretty = vc::json::dump_pretty(*doc);
    auto again = vc::json::parse_strict(compact);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(vc::json::parse_strict(pretty).has_value());
    // An infinity is written as null, so only finite documents come back equal.
    if (!has_infinity(*doc)) {
        FUZZ_CHECK(*again == *doc);
        FUZZ_CHECK(vc::json::dump_compact(*again) == compact);
    }
    return 0;
}
