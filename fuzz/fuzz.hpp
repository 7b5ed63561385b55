#pragma once
// What every fuzz target shares: the entry point and a check that stops the run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vc::fuzz {

// A broken property is a finding: say which and abort, so both the engine and the replay
// report it.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte off `text` (0 when empty), for choices made by the input itself.
inline std::uint8_t take_byte(std::string_view& text) {
    if (text.empty())
        return 0;
    const auto b = static_cast<std::uint8_t>(text.front());
    text.remove_prefix(1);
    return b;
}

// Splits `text` at its first NUL byte; the rest (without the NUL) stays in `text`.
inline std::string_view take_part(std::string_view& text) {
    const auto nul = text.find('\0');
    const std::string_view part = text.substr(0, nul);
    text = nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);
    return part;
}

// Takes the first line (without its line feed) off `text`.
inline std::string_view take_line(std::string_view& text) {
    const auto lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    return line;
}

}  // namespace vc::fuzz

#define FUZZ_CHECK(cond)                                 \
    do {                                                 \
        if (!(cond))                                     \
            ::vc::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (false)
