// The marked-block functions: a block put into a text that holds none is found again, and
// taking it out gives the text back byte for byte. The first byte picks where it goes, the
// second how deep it is indented; the rest is the text.

#include "fuzz.hpp"
#include "shellenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = vc::fuzz::as_text(data, size);
    const std::uint8_t where = vc::fuzz::take_byte(text);
    const std::uint8_t depth = vc::fuzz::take_byte(text);

    // Whatever the text, the readers agree with each other.
    const auto found = vc::find_marked_block(text);
    FUZZ_CHECK(found.has_value() == vc::has_marked_block(text));
    const auto stripped = vc::strip_marked_block(text);
    FUZZ_CHECK(stripped.has_value() == found.has_value());
    if (found) {
        FUZZ_CHECK(found->start <= found->end && found->end <= text.size());
        FUZZ_CHECK(stripped->size() == text.size() - (found->end - found->start));
        return 0;
    }

    const std::size_t at = text.empty() ? 0 : where % (text.size() + 1);
    const std::string indent((depth & 7), (depth & 8) ? '\t' : ' ');
    const vc::BlockSpec shell = vc::shell_block_spec(text.size());
    for (const auto& [pos, body] : {std::pair{at, std::string_view(shell.body)},
                                    std::pair{text.size(), std::string_view(shell.body)},
                                    std::pair{at, std::string_view("a: 1\n  b: \"x\"")}}) {
        const std::string with_block = vc::render_marked_block(text, pos, indent, body);
        const auto range = vc::find_marked_block(with_block);
        FUZZ_CHECK(range.has_value());
        FUZZ_CHECK(range->start == pos);
        const auto without = vc::strip_marked_block(with_block);
        FUZZ_CHECK(without.has_value());
        FUZZ_CHECK(*without == text);
    }
    return 0;
}
