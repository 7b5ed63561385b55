// The relay's target parsing: any request target gives no path (authority form, "*") or an
// absolute one with no dot segments left, normalising it again changes nothing, and the query
// is kept as received (a fragment is dropped).

#include "fuzz.hpp"
#include "relay_rules.hpp"

namespace {

bool has_dot_segment(std::string_view path) {
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t next = path.find('/', pos + 1);
        if (next == std::string_view::npos)
            next = path.size();
        const std::string_view segment = path.substr(pos + 1, next - pos - 1);
        if (segment == "." || segment == "..")
            return true;
        pos = next;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vc::fuzz::as_text(data, size);
    const auto target = vc::relay_detail::parse_target(text);
    FUZZ_CHECK(target.path.empty() || target.path.starts_with('/'));
    FUZZ_CHECK(!has_dot_segment(target.path));
    if (!target.path.empty())
        FUZZ_CHECK(vc::relay_detail::normalize_path(target.path) == target.path);
    FUZZ_CHECK(target.query.empty() || target.query.starts_with('?'));
    const std::string_view sent = text.substr(0, text.find('#'));
    FUZZ_CHECK(target.query.empty() || sent.ends_with(target.query));
    (void)vc::relay_detail::is_relay_path(target.path);

    const std::string path = vc::relay_detail::normalize_path(text);
    FUZZ_CHECK(path.starts_with('/'));
    FUZZ_CHECK(!has_dot_segment(path));
    FUZZ_CHECK(vc::relay_detail::normalize_path(path) == path);
    return 0;
}
