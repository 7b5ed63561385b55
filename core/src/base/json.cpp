#include "json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "text.hpp"

namespace vc::json {
namespace {

std::string_view kind(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "boolean";
        case Value::value_t::string:
            return "string";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "integer";
        case Value::value_t::number_float:
            return "floating point";
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        default:
            return "value";
    }
}

JsonError type_error(const Value& v, std::string_view what, std::string_view expected) {
    return fmt::format("`{}`: invalid type: {}, expected {}", what, kind(v), expected);
}

std::string dump_with(const Value& v, int indent) {
    return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

JsonError out_of_range_error(std::string_view what) {
    return fmt::format("`{}`: invalid value: number out of range", what);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the JSON number at the start of `s`, or 0 when `s` does not start with one.
std::size_t number_length(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && is_digit(s[i]))
            ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-')
        ++i;
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return 0;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits())
            return 0;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (!digits())
            return 0;
    }
    return i;
}

// Whether a well-formed JSON number is too large in magnitude for a double. Decided from the
// digits rather than with strtod, whose decimal point follows the process's locale.
bool overflows_double(std::string_view number) {
    double parsed = 0;
    const char* first = number.data();
    if (*first == '-')
        ++first;
    const auto [end, ec] = std::from_chars(first, number.data() + number.size(), parsed);
    if (ec != std::errc::result_out_of_range)
        return false;
    // Out of range is overflow or underflow: the decimal exponent of the first non-zero digit
    // tells which.
    const auto e_pos = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e_pos);
    long long exponent = 0;
    if (e_pos != std::string_view::npos) {
        std::string_view e = number.substr(e_pos + 1);
        const bool negative = e.front() == '-';
        if (e.front() == '+' || e.front() == '-')
            e.remove_prefix(1);
        for (char c : e) {
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        }
        if (negative)
            exponent = -exponent;
    }
    const auto point = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, point);
    const auto first_nonzero = int_part.find_first_not_of("-0");
    long long magnitude = 0;  // the value is below 10^(exponent + magnitude)
    if (first_nonzero != std::string_view::npos) {
        magnitude = static_cast<long long>(int_part.size() - first_nonzero);
    } else if (point != std::string_view::npos) {
        const std::string_view frac = mantissa.substr(point + 1);
        magnitude = -static_cast<long long>(frac.find_first_not_of('0'));
    }
    return exponent + magnitude > 0;
}

// The numbers too large for a double, in text order, each replaced by 0 in `patched`; the
// JSON library refuses such numbers outright, though they are valid JSON. Strings are skipped
// whole (a backslash takes the next byte with it), so the numbers found are exactly the
// number tokens the library sees whenever the text parses.
struct HugeNumbers {
    std::string patched;
    std::vector<std::pair<std::size_t, bool>> ordinals;  // number's index, negative
};

std::optional<HugeNumbers> find_huge_numbers(std::string_view text) {
    std::optional<HugeNumbers> found;
    std::size_t ordinal = 0;
    std::size_t copied = 0;  // bytes of `text` already in `patched`
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            ++i;
            while (i < text.size() && text[i] != '"')
                i += text[i] == '\\' ? 2 : 1;
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        // The whole run of characters a number may hold must be one number: "1e400.5" stays
        // invalid rather than becoming "0.5".
        const std::size_t run =
            std::min(text.find_first_not_of("0123456789+-.eE", i), text.size()) - i;
        const std::size_t len = number_length(text.substr(i, run));
        if (len != run) {
            i += run;
            continue;
        }
        const std::string_view number = text.substr(i, len);
        if (overflows_double(number)) {
            if (!found)
                found.emplace();
            found->patched.append(text.substr(copied, i - copied));
            found->patched += '0';
            copied = i + len;
            found->ordinals.emplace_back(ordinal, number.front() == '-');
        }
        ++ordinal;
        i += len;
    }
    if (found)
        found->patched.append(text.substr(copied));
    return found;
}

}  // namespace

JsonResult<Value> parse_strict(std::string_view text, RepeatedKeys repeated_keys) {
    if (!is_valid_utf8(text))
        return std::unexpected(JsonError("invalid UTF-8"));
    // The library would skip a byte-order mark, but it is neither JSON nor white space.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(JsonError("a byte-order mark is not JSON"));
    // The library takes a NUL byte as the end of its input; JSON allows none anywhere.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(JsonError("a NUL byte is not JSON"));
    // One set of keys per open object, to catch a key given twice. Otherwise the library's
    // own rule holds: a repeated key's later value replaces the earlier one in its place.
    const bool check_keys = repeated_keys == RepeatedKeys::refuse;
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    // Numbers beyond a double's range are kept as infinities, which every number reader below
    // refuses as out of range, while a member no record declares is skipped like any other.
    const auto huge = find_huge_numbers(text);
    const std::string_view input = huge ? std::string_view(huge->patched) : text;
    std::size_t number_ordinal = 0;
    std::size_t next_huge = 0;
    auto on_event = [&](int, Value::parse_event_t event, Value& parsed) {
        switch (event) {
            case Value::parse_event_t::value:
                if (huge && parsed.is_number()) {
                    if (next_huge < huge->ordinals.size() &&
                        huge->ordinals[next_huge].first == number_ordinal) {
                        const double inf = std::numeric_limits<double>::infinity();
                        parsed = huge->ordinals[next_huge].second ? -inf : inf;
                        ++next_huge;
                    }
                    ++number_ordinal;
                }
                break;
            case Value::parse_event_t::object_start:
                if (check_keys)
                    open_objects.emplace_back();
                break;
            case Value::parse_event_t::object_end:
                if (!open_objects.empty())
                    open_objects.pop_back();
                break;
            case Value::parse_event_t::key:
                if (check_keys && !open_objects.empty() && parsed.is_string() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
                    repeated = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        Value v = Value::parse(input.begin(), input.end(), on_event, true, false);
        if (repeated)
            return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
        return v;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(JsonError(e.what()));
    }
}

std::string dump_pretty(const Value& v) {
    return dump_with(v, 2);
}

std::string dump_compact(const Value& v) {
    return dump_with(v, -1);
}

JsonResult<std::string> as_string(const Value& v, std::string_view what) {
    if (!v.is_string())
        return std::unexpected(type_error(v, what, "a string"));
    return v.get<std::string>();
}

JsonResult<bool> as_bool(const Value& v, std::string_view what) {
    if (!v.is_boolean())
        return std::unexpected(type_error(v, what, "a boolean"));
    return v.get<bool>();
}

JsonResult<double> as_double(const Value& v, std::string_view what) {
    if (!v.is_number())
        return std::unexpected(type_error(v, what, "a number"));
    const auto d = v.get<double>();
    if (!std::isfinite(d))
        return std::unexpected(out_of_range_error(what));
    return d;
}

// For an integer reader given a floating-point value: a whole number beyond the 64-bit range
// (30 digits, say, which the parser keeps as a double) or an infinity is out of range; any other
// is written with a fraction or an exponent and so is not an integer.
JsonError float_as_int_error(const Value& v, std::string_view what, std::string_view expected) {
    const auto d = v.get<double>();
    if (!std::isfinite(d) || (d == std::trunc(d) && (d >= 0x1p64 || d < -0x1p63)))
        return out_of_range_error(what);
    return type_error(v, what, expected);
}

JsonResult<std::int64_t> as_int64(const Value& v, std::string_view what, std::int64_t min,
                                  std::int64_t max) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (max < 0 || u > static_cast<std::uint64_t>(max)) {
            return std::unexpected(
                fmt::format("`{}`: invalid value: integer `{}`, out of range", what, u));
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < min || i > max) {
            return std::unexpected(
                fmt::format("`{}`: invalid value: integer `{}`, out of range", what, i));
        }
        return i;
    }
    if (v.is_number_float())
        return std::unexpected(float_as_int_error(v, what, "an integer"));
    return std::unexpected(type_error(v, what, "an integer"));
}

JsonResult<std::uint64_t> as_uint64(const Value& v, std::string_view what, std::uint64_t max) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > max) {
            return std::unexpected(
                fmt::format("`{}`: invalid value: integer `{}`, out of range", what, u));
        }
        return u;
    }
    if (v.is_number_integer()) {
        // The parser stores non-negative integers as unsigned, so this one is negative.
        const auto i = v.get<std::int64_t>();
        if (i < 0) {
            return std::unexpected(
                fmt::format("`{}`: invalid value: integer `{}`, out of range", what, i));
        }
        return as_uint64(Value(static_cast<std::uint64_t>(i)), what, max);
    }
    if (v.is_number_float())
        return std::unexpected(float_as_int_error(v, what, "a non-negative integer"));
    return std::unexpected(type_error(v, what, "a non-negative integer"));
}

JsonResult<Record> Record::open(const Value& v, std::string_view record_name,
                                std::initializer_list<std::string_view> fields,
                                std::size_t min_array) {
    return open(v, record_name, std::vector<std::string_view>(fields), min_array);
}

JsonResult<Record> Record::open(const Value& v, std::string_view record_name,
                                const std::vector<std::string_view>& fields,
                                std::size_t min_array) {
    Record r;
    r.name_ = std::string(record_name);
    r.fields_ = fields;
    r.slots_.assign(fields.size(), nullptr);
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            const auto pos = std::find(fields.begin(), fields.end(), it.key());
            if (pos == fields.end())
                continue;
            auto& slot = r.slots_[static_cast<std::size_t>(pos - fields.begin())];
            if (slot != nullptr)
                return std::unexpected(fmt::format("duplicate field `{}`", *pos));
            slot = &it.value();
        }
        return r;
    }
    if (v.is_array()) {
        r.is_array_ = true;
        if (v.size() > fields.size() || v.size() < min_array) {
            return std::unexpected(
                fmt::format("invalid length {}, expected {} with {} to {} elements", v.size(),
                            record_name, min_array, fields.size()));
        }
        for (std::size_t i = 0; i < v.size(); ++i)
            r.slots_[i] = &v[i];
        return r;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {} as an object or an array",
                                       kind(v), record_name));
}

const Value* Record::get(std::string_view field) const {
    const auto pos = std::find(fields_.begin(), fields_.end(), field);
    if (pos == fields_.end())
        return nullptr;
    return slots_[static_cast<std::size_t>(pos - fields_.begin())];
}

bool Record::is_absent(std::string_view field) const {
    const Value* v = get(field);
    return v == nullptr || v->is_null();
}

JsonResult<const Value*> Record::required(std::string_view field) const {
    const Value* v = get(field);
    if (v == nullptr)
        return std::unexpected(fmt::format("missing field `{}`", field));
    return v;
}

JsonResult<const Value*> Record::required_array(std::string_view field) const {
    auto v = required(field);
    if (!v)
        return v;
    if (!(*v)->is_array())
        return std::unexpected(type_error(**v, field, "an array"));
    return v;
}

JsonResult<std::string> Record::required_string(std::string_view field) const {
    return detail::read_required<std::string>(*this, field, as_string);
}

JsonResult<std::optional<std::string>> Record::optional_string(std::string_view field) const {
    return detail::read_optional<std::string>(*this, field, as_string);
}

JsonResult<std::string> Record::string_or(std::string_view field, std::string_view fallback) const {
    return detail::read_or<std::string>(*this, field, std::string(fallback), as_string);
}

JsonResult<bool> Record::required_bool(std::string_view field) const {
    return detail::read_required<bool>(*this, field, as_bool);
}

JsonResult<std::optional<bool>> Record::optional_bool(std::string_view field) const {
    return detail::read_optional<bool>(*this, field, as_bool);
}

JsonResult<bool> Record::bool_or(std::string_view field, bool fallback) const {
    return detail::read_or<bool>(*this, field, fallback, as_bool);
}

JsonResult<double> Record::required_double(std::string_view field) const {
    return detail::read_required<double>(*this, field, as_double);
}

JsonResult<std::optional<double>> Record::optional_double(std::string_view field) const {
    return detail::read_optional<double>(*this, field, as_double);
}

}  // namespace vc::json
