/*
 * Exercises the strict JSON layer through its public calls. parse_strict turns text into a Value
 * or an error string. The as_* helpers and Record read typed fields out of a parsed Value, and
 * dump_compact and dump_pretty turn a Value back into text. Each test parses first, then reads or
 * dumps, so range and type checks are only reached through text that parsed.
 * RepeatedKeys::last_wins is the only parse option passed; the default call refuses a repeated
 * key.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vc::json {
namespace {

// Each text is one complete value with optional surrounding white space. Objects that reuse a key
// at different depths are not a repeat, and non-ASCII bytes in a key and a value must pass the
// encoding check.
TEST(JsonParse, AcceptsOneValue) {
    for (const char* text : {"{}", " [1, 2] ", "\n\"x\"\t", "null", "-0", "{\"a\": {\"a\": 1}}",
                             "[{\"k\": 1}, {\"k\": 2}]", "{\"\xD9\x85\": \"\xF0\x9F\x98\x80\"}"}) {
        EXPECT_TRUE(parse_strict(text)) << text;
    }
}

// Text is a std::string rather than a const char*, so the NUL-byte cases keep the bytes that
// follow the NUL; for "[]\0" the explicit length 3 covers both brackets and the NUL.
TEST(JsonParse, Refuses) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The repeated-key cases show that keys are compared after escapes are decoded and at every
    // nesting level. Bytes are checked both inside strings and after the value, and a byte-order
    // mark is refused whether it comes first or follows white space.
    const Case cases[] = {
        {"empty", ""},
        {"only space", "  \n"},
        {"trailing text", "{} x"},
        {"two values", "1 2"},
        {"repeated key", "{\"a\": 1, \"a\": 1}"},
        {"repeated key spelt with an escape", "{\"a\": 1, \"\\u0061\": 2}"},
        {"repeated key deep inside", "[{\"x\": {\"b\": [], \"b\": null}}]"},
        {"invalid utf-8 in string", "\"\xC3\x28\""},
        {"invalid utf-8 after value", "{}\xFF"},
        {"lone surrogate escape", "\"\\ud800\""},
        {"trailing comma", "[1,]"},
        {"comment", "/* c */ 1"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"byte-order mark after space", " \xEF\xBB\xBF{}"},
        {"NUL byte then text after value", std::string("{\"a\":1}\0junk", 11)},
        {"NUL byte alone after value", std::string("[]\0", 3)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parse_strict(c.text)) << c.name;
    // The repeated-key error names the key in backticks, so searching the message for "`a`" finds
    // it.
    EXPECT_NE(parse_strict("{\"a\": 1, \"a\": 1}").error().find("`a`"), std::string::npos);
}

// Repeated keys allowed: the later value replaces the earlier one, in the earlier one's place;
// everything else is refused as before.
TEST(JsonParse, LastOfRepeatedKeysWins) {
    // The lambda fixes the last_wins option, so each call below differs only in its text.
    auto last = [](std::string_view t) { return parse_strict(t, RepeatedKeys::last_wins); };
    // "a" keeps its first position, before "b", while taking the later value 3.
    EXPECT_EQ(dump_compact(last(R"({"a": 1, "b": 2, "a": 3})").value()), R"({"a":3,"b":2})");
    // The later object replaces the earlier one whole rather than merging with it, so "x" is gone.
    EXPECT_EQ(dump_compact(last(R"({"e": {"x": 1}, "e": {"y": 2}})").value()), R"({"e":{"y":2}})");
    // The escaped key matches "k" and replaces the array with null, so the escape-aware comparison
    // also holds under last_wins.
    EXPECT_EQ(dump_compact(last(R"([{"k": [1], "\u006b": null}])").value()), R"([{"k":null}])");
    // Both values overflow a double. Size 1 proves the earlier one was dropped, and the survivor
    // reads as negative infinity.
    const Value huge = last(R"({"n": 1e400, "n": -1e400})").value();
    EXPECT_EQ(huge.size(), 1u);
    EXPECT_EQ(huge.at("n").get<double>(), -std::numeric_limits<double>::infinity());
    // last_wins relaxes only the repeated-key rule. A trailing comma, trailing text, a comment, a
    // byte-order mark, a bad byte in a value that is later replaced, and empty input are still
    // refused.
    for (const char* bad : {"{\"a\": 1, \"a\": 2,}", "{\"a\": 1, \"a\": 2} x", "// c\n{}",
                            "\xEF\xBB\xBF{}", "{\"a\": \"\xFF\", \"a\": 1}", ""}) {
        EXPECT_FALSE(last(bad)) << bad;
    }
    // Without the option the same shape is refused, so last_wins applies only to the call that
    // passes it.
    EXPECT_FALSE(parse_strict(R"({"a": 1, "a": 3})"));
}

TEST(JsonInt, RangesAndForms) {
    // .value() means only text that parses reaches as_int; every text below is valid JSON.
    auto v = [](const char* t) { return parse_strict(t).value(); };
    EXPECT_EQ(as_int<std::uint16_t>(v("0"), "p").value(), 0);
    EXPECT_EQ(as_int<std::uint16_t>(v("65535"), "p").value(), 65535);
    // "-0" gives 0 even for an unsigned target, so a minus sign alone does not refuse it.
    EXPECT_EQ(as_int<std::uint16_t>(v("-0"), "p").value(), 0);
    EXPECT_EQ(as_int<std::int8_t>(v("-128"), "p").value(), -128);
    // Both ends of the 64-bit signed and unsigned ranges must come back exactly.
    EXPECT_EQ(as_int<std::int64_t>(v("-9223372036854775808"), "p").value(), INT64_MIN);
    EXPECT_EQ(as_int<std::uint64_t>(v("18446744073709551615"), "p").value(), UINT64_MAX);
    EXPECT_EQ(as_int<std::int64_t>(v("9223372036854775807"), "p").value(), INT64_MAX);
    // For uint16, 65536 is one past the maximum and -1 is below zero. Fraction and exponent forms
    // are refused even when whole (1.0, 1e2), and strings, null, true and arrays are refused by
    // type. 18446744073709551616 is 2^64, one past uint64's maximum.
    for (const char* bad : {"65536", "-1", "1.0", "1e2", "1E2", "5.5", "\"5\"", "null", "true",
                            "18446744073709551616", "[]"}) {
        EXPECT_FALSE(as_int<std::uint16_t>(v(bad), "p")) << bad;
    }
    // 9223372036854775808 is INT64_MAX + 1, and 128 and -129 lie one past each end of int8.
    EXPECT_FALSE(as_int<std::int64_t>(v("9223372036854775808"), "p"));
    EXPECT_FALSE(as_int<std::int8_t>(v("128"), "p"));
    EXPECT_FALSE(as_int<std::int8_t>(v("-129"), "p"));
    // The second argument names the field in the error, so an out-of-range message can be traced
    // to "relay_port".
    EXPECT_NE(as_int<std::uint16_t>(v("65536"), "relay_port").error().find("relay_port"),
              std::string::npos);
}

TEST(JsonScalars, DoubleBoolString) {
    auto v = [](const char* t) { return parse_strict(t).value(); };
    // as_double accepts a number written in integer form. Each reader refuses other types, such as
    // a quoted number, null, or 0 read as a bool.
    EXPECT_EQ(as_double(v("1"), "d").value(), 1.0);
    EXPECT_EQ(as_double(v("-2.5e1"), "d").value(), -25.0);
    EXPECT_FALSE(as_double(v("\"1\""), "d"));
    EXPECT_FALSE(as_double(v("null"), "d"));
    EXPECT_EQ(as_bool(v("false"), "b").value(), false);
    EXPECT_FALSE(as_bool(v("0"), "b"));
    // The \n escape in the JSON text comes back as a real newline, so as_string returns decoded
    // content.
    EXPECT_EQ(as_string(v("\"a\\nb\""), "s").value(), "a\nb");
    EXPECT_FALSE(as_string(v("null"), "s"));
}

// Valid JSON numbers beyond a double's (or a 64-bit integer's) range: the parse keeps them, a
// record skips them when undeclared and refuses them as out of range when read.
TEST(JsonParse, NumbersOutOfRange) {
    // These numbers overflow a double or any 64-bit integer, or underflow. "0.000001e401" is
    // 1e395, and the last exponent itself exceeds 64 bits.
    const char* numbers[] = {"1e400",
                             "-1e400",
                             "123456789012345678901234567890",
                             "-0.0e-5",
                             "1E+400",
                             "-123456789012345678901234567890",
                             "0.000001e401",
                             "-99.5e99999999999999999999"};
    // Each number appears as an undeclared field, inside an undeclared array next to a quoted
    // copy, and inside a nested object. Declaring only "a" and "z" must let Record::open skip all
    // of them.
    for (const std::string number : numbers) {
        const std::string text = "{\"a\": \"x\", \"big\": " + number + ", \"list\": [" + number +
                                 ", \"1e400\", {\"n\": " + number + "}], \"z\": 2}";
        auto doc = parse_strict(text);
        ASSERT_TRUE(doc) << text << ": " << doc.error();
        auto rec = Record::open(*doc, "R", {"a", "z"}, 2);
        ASSERT_TRUE(rec) << number;
        EXPECT_EQ(rec->required_string("a").value(), "x") << number;
        EXPECT_EQ(rec->required_int<int>("z").value(), 2) << number;
        // The quoted "1e400" stays a string and compares as one.
        EXPECT_EQ((*doc)["list"][1], "1e400") << "a string is left as it is";
        EXPECT_TRUE(parse_strict("[" + number + "]")) << number;
        EXPECT_TRUE(parse_strict(number)) << number;
    }
    // A 401-digit integer literal parses as well.
    EXPECT_TRUE(parse_strict("1" + std::string(400, '0')));
    // "-0.0e-5" reads as 0.0, and 1e-400 underflows to 0.0 rather than being refused.
    EXPECT_EQ(parse_strict("-0.0e-5").value().get<double>(), 0.0);
    EXPECT_EQ(parse_strict("1e-400").value().get<double>(), 0.0);

    for (const char* number :
         {"1e400", "-1e400", "123456789012345678901234567890", "-123456789012345678901234567890"}) {
        const auto doc = parse_strict(std::string("{\"n\": ") + number + "}").value();
        auto rec = Record::open(doc, "R", {"n"}, 1).value();
        // huge depends only on an 'e' in the text. The exponent forms overflow a double, while the
        // 30-digit integers fit a double (about 1.23e29) and overflow only the integer types.
        const bool huge = std::string_view(number).find('e') != std::string_view::npos;
        const JsonResult<double> as_number = rec.required_double("n");
        const JsonResult<std::int64_t> as_i64 = rec.required_int<std::int64_t>("n");
        const JsonResult<std::uint64_t> as_u64 = rec.required_int<std::uint64_t>("n");
        const JsonResult<std::uint16_t> as_u16 = rec.required_int<std::uint16_t>("n");
        const std::string message = "`n`: invalid value: number out of range";
        // required_double fails exactly when the number is huge, with a fixed message that names
        // the field.
        EXPECT_EQ(as_number.has_value(), !huge) << number;
        if (huge) {
            EXPECT_EQ(as_number.error(), message) << number;
        }
        // Every integer read fails for all four numbers, with the same message as the double
        // overflow.
        ASSERT_FALSE(as_i64 || as_u64 || as_u16) << number;
        for (const auto& error : {as_i64.error(), as_u64.error(), as_u16.error()})
            EXPECT_EQ(error, message) << number;
    }
    // The 30-digit integer read as a double rounds to 1.2345678901234568e29.
    EXPECT_EQ(as_double(parse_strict("123456789012345678901234567890").value(), "d").value(),
              1.2345678901234568e29);

    // Invalid numbers stay invalid, however large.
    for (const char* bad : {"01e400", "1e400.5", "[1e400x]", "[-1e400-]", "+1e400", "1e", "[.5]",
                            "[1e400,]", "{\"a\": 1e400 1}", "\"1e400"}) {
        // A huge number does not excuse a syntax error: a leading zero, a fraction after the
        // exponent, trailing junk, a plus sign, an empty exponent, a leading dot, a trailing
        // comma, a missing comma or an unterminated string.
        EXPECT_FALSE(parse_strict(bad)) << bad;
    }
}

// Record reads an object by field name, and an array by position against the declared names.
TEST(JsonRecord, ObjectAndArrayForms) {
    const auto obj =
        parse_strict("{\"z\": [1, {\"q\": 0}], \"b\": null, \"a\": \"x\", \"n\": 7, \"f\": 0.5}")
            .value();
    auto rec = Record::open(obj, "R", {"a", "b", "n", "f", "g"}, 1);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->is_array());
    EXPECT_EQ(rec->required_string("a").value(), "x");
    // optional_* turns a null or a missing field into nullopt, while *_or defaults only a missing
    // field and refuses a present null.
    EXPECT_EQ(rec->optional_string("b").value(), std::nullopt);
    EXPECT_FALSE(rec->string_or("b", "d"));  // null is not a default
    EXPECT_EQ(rec->string_or("g", "d").value(), "d");
    EXPECT_EQ(rec->required_int<int>("n").value(), 7);
    EXPECT_EQ(rec->optional_int<int>("g").value(), std::nullopt);
    EXPECT_EQ(rec->required_double("f").value(), 0.5);
    EXPECT_EQ(rec->optional_double("b").value(), std::nullopt);
    EXPECT_EQ(rec->bool_or("g", true).value(), true);
    EXPECT_FALSE(rec->bool_or("b", true));
    EXPECT_EQ(rec->optional_bool("b").value(), std::nullopt);
    // is_absent is true for a field that holds null, not only for a missing one.
    EXPECT_TRUE(rec->is_absent("b"));
    EXPECT_FALSE(rec->has("z"));  // undeclared
    const auto missing = rec->required("g");
    ASSERT_FALSE(missing);
    // The error for a missing field names it in backticks.
    EXPECT_EQ(missing.error(), "missing field `g`");

    const auto arr = parse_strict("[\"x\", null, 7]").value();
    // Positions bind in order, so "a" is "x", "b" is null and "n" is 7; "f" and "g" lie beyond the
    // array and are absent.
    auto ra = Record::open(arr, "R", {"a", "b", "n", "f", "g"}, 3);
    ASSERT_TRUE(ra);
    EXPECT_TRUE(ra->is_array());
    EXPECT_EQ(ra->required_string("a").value(), "x");
    EXPECT_TRUE(ra->is_absent("b"));
    EXPECT_EQ(ra->required_int<int>("n").value(), 7);
    EXPECT_FALSE(ra->has("f"));

    // The array length must lie between the count and the number of names. Three values against
    // two names is too many, three against a count of 4 is too few, and a bare number is neither
    // form.
    EXPECT_FALSE(Record::open(arr, "R", {"a", "b"}, 1));            // too many values
    EXPECT_FALSE(Record::open(arr, "R", {"a", "b", "n", "f"}, 4));  // too few
    EXPECT_FALSE(Record::open(parse_strict("1").value(), "R", {"a"}, 0));
    auto arr_list = parse_strict("[[1], [2, 3]]").value();
    auto rl = Record::open(arr_list, "R", {"a", "b"}, 2);
    ASSERT_TRUE(rl);
    // required_array yields a pointer to the nested array value.
    EXPECT_TRUE(rl->required_array("a").value()->is_array());
    // In obj, "a" holds a string, so reading it as an array fails.
    EXPECT_FALSE(Record::open(obj, "R", {"a"}, 0)->required_array("a"));
}

// The pretty layout uses a two-space indent and ": " separators, keeps keys in insertion order
// rather than sorted, and writes empty containers on one line.
TEST(JsonDump, PrettyLayout) {
    Value v = Value::object();
    v["s"] = "caf\xC3\xA9 \"q\" \\ \x01\x1f/\x7f";
    v["empty_array"] = Value::array();
    v["empty_object"] = Value::object();
    v["list"] = Value::array({1, nullptr, false});
    v["n"] = -3;
    EXPECT_EQ(dump_pretty(v),
              "{\n"
              "  \"s\": \"caf\xC3\xA9 \\\"q\\\" \\\\ \\u0001\\u001f/\x7f\",\n"
              "  \"empty_array\": [],\n"
              "  \"empty_object\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    null,\n"
              "    false\n"
              "  ],\n"
              "  \"n\": -3\n"
              "}");
    // The compact form holds no newline at all.
    EXPECT_EQ(dump_compact(v).find('\n'), std::string::npos);
    EXPECT_EQ(dump_pretty(Value::array()), "[]");
    // A string with an invalid byte still dumps, with that byte replaced by the bytes the expected
    // text shows.
    EXPECT_EQ(dump_pretty(Value("bad\xFF")), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vc::json
