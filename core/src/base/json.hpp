#pragma once
// Strict JSON reading and the pretty writer.
//
// Reading a record, for example {"id": "x", "port": 1} or its array form ["x", 1]:
//
//     auto doc = json::parse_strict(text);                   // exactly one value, no repeats
//     if (!doc) return fail(doc.error());
//     auto rec = json::Record::open(*doc, "Thing", {"id", "port", "note"}, 2);
//     if (!rec) return fail(rec.error());
//     auto id = rec->required_string("id");                  // missing or not a string: error
//     auto port = rec->required_int<std::uint16_t>("port");  // no fraction, no exponent, in range
//     auto note = rec->optional_string("note");              // missing or null: nullopt
//
// A Record points into the value it was opened on, and keeps the field names as views: both
// must outlive it (string literals do). Members the
// record does not declare are skipped; in the array form the values follow the declared order,
// at least `min_array` of them and never more than there are fields. Nested records: call
// Record::open on rec->get("name") / the value returned by required(). Every error is a short
// message (JsonError) that names the field where there is one.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vc::json {

using Value = nlohmann::ordered_json;
using JsonError = std::string;
template <class T>
using JsonResult = std::expected<T, JsonError>;

// Exactly one JSON value from UTF-8 text: JSON white space may surround it; trailing text, a
// leading byte-order mark, invalid UTF-8 and a key repeated within one object are errors. A
// number too large for a double (1e400) is valid JSON and is kept as an infinity of its sign,
// which the number readers below refuse as out of range.
//
// With `RepeatedKeys::last_wins` a key given twice in one object is no error: the later value
// replaces the earlier one (as JavaScript's reader does), and the rest stays as strict.
enum class RepeatedKeys { refuse, last_wins };
JsonResult<Value> parse_strict(std::string_view text,
                               RepeatedKeys repeated_keys = RepeatedKeys::refuse);

// Pretty form: two-space indent, one member or element per line, "[]" / "{}" when empty,
// non-ASCII written as UTF-8, no final line feed. Invalid UTF-8 in strings becomes U+FFFD.
std::string dump_pretty(const Value& v);

// Compact form (no white space), same string rules.
std::string dump_compact(const Value& v);

// Plain value readers; `what` names the value in the error text (a field name, say).
JsonResult<std::string> as_string(const Value& v, std::string_view what);
JsonResult<bool> as_bool(const Value& v, std::string_view what);
// Any JSON number within a double's range.
JsonResult<double> as_double(const Value& v, std::string_view what);
JsonResult<std::int64_t> as_int64(const Value& v, std::string_view what, std::int64_t min,
                                  std::int64_t max);
JsonResult<std::uint64_t> as_uint64(const Value& v, std::string_view what, std::uint64_t max);

// An integer of type T written without fraction or exponent and within T's range.
template <class T>
JsonResult<T> as_int(const Value& v, std::string_view what) {
    if constexpr (std::numeric_limits<T>::is_signed) {
        auto r = as_int64(v, what, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (!r)
            return std::unexpected(r.error());
        return static_cast<T>(*r);
    } else {
        auto r = as_uint64(v, what, std::numeric_limits<T>::max());
        if (!r)
            return std::unexpected(r.error());
        return static_cast<T>(*r);
    }
}

// A record read from an object (members in any order) or an array (values in declared order).
class Record {
public:
    static JsonResult<Record> open(const Value& v, std::string_view record_name,
                                   std::initializer_list<std::string_view> fields,
                                   std::size_t min_array);
    static JsonResult<Record> open(const Value& v, std::string_view record_name,
                                   const std::vector<std::string_view>& fields,
                                   std::size_t min_array);

    bool is_array() const { return is_array_; }
    // The field's value, or nullptr when it is missing (a JSON null is returned as a value).
    const Value* get(std::string_view field) const;
    bool has(std::string_view field) const { return get(field) != nullptr; }
    // Missing or null.
    bool is_absent(std::string_view field) const;

    // The field's value; a missing field is the error "missing field `name`".
    JsonResult<const Value*> required(std::string_view field) const;

    JsonResult<std::string> required_string(std::string_view field) const;
    // Missing or null gives nullopt; anything else must be a string.
    JsonResult<std::optional<std::string>> optional_string(std::string_view field) const;
    // Missing gives `fallback`; null is an error, as any non-string.
    JsonResult<std::string> string_or(std::string_view field, std::string_view fallback) const;

    // The field's value, which must be an array.
    JsonResult<const Value*> required_array(std::string_view field) const;

    JsonResult<bool> required_bool(std::string_view field) const;
    JsonResult<std::optional<bool>> optional_bool(std::string_view field) const;  // null too
    JsonResult<bool> bool_or(std::string_view field, bool fallback) const;        // null: error

    JsonResult<double> required_double(std::string_view field) const;
    JsonResult<std::optional<double>> optional_double(std::string_view field) const;

    template <class T>
    JsonResult<T> required_int(std::string_view field) const;
    // Missing or null gives nullopt.
    template <class T>
    JsonResult<std::optional<T>> optional_int(std::string_view field) const;

private:
    std::string name_;
    std::vector<std::string_view> fields_;
    std::vector<const Value*> slots_;
    bool is_array_ = false;
};

namespace detail {

// The field read with `read` (a plain value reader above); a missing field is an error.
template <class T, class Read>
JsonResult<T> read_required(const Record& r, std::string_view field, Read read) {
    auto v = r.required(field);
    if (!v)
        return std::unexpected(v.error());
    return read(**v, field);
}

// Missing or null gives nullopt; anything else must read.
template <class T, class Read>
JsonResult<std::optional<T>> read_optional(const Record& r, std::string_view field, Read read) {
    if (r.is_absent(field))
        return std::optional<T>{};
    auto x = read(*r.get(field), field);
    if (!x)
        return std::unexpected(x.error());
    return std::optional<T>{std::move(*x)};
}

// Missing gives `fallback`; a null must read like any other value (and so fails).
template <class T, class Read>
JsonResult<T> read_or(const Record& r, std::string_view field, T fallback, Read read) {
    const Value* v = r.get(field);
    if (v == nullptr)
        return fallback;
    return read(*v, field);
}

}  // namespace detail

template <class T>
JsonResult<T> Record::required_int(std::string_view field) const {
    return detail::read_required<T>(*this, field, as_int<T>);
}

template <class T>
JsonResult<std::optional<T>> Record::optional_int(std::string_view field) const {
    return detail::read_optional<T>(*this, field, as_int<T>);
}

}  // namespace vc::json
