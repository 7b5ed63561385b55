/*
 * Applies a JSON reply spec to an existing Reply. A spec with a body or status key first replaces
 * the whole reply, taking its body from the first of json, body, body_hex or body_bytes present.
 * Headers, delay_ms, fault, chunk settings and close then modify the reply, replaced or not. A
 * problem returns a message at once, and any replacement or headers already made stay in the
 * reply.
 */
#include "reply_spec.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace devsvc {

// A status alone also replaces the reply: {"status": 503} yields a 503 with an empty body, and
// earlier headers are dropped.
bool spec_replaces(const Json& spec) {
    return spec.contains("status") || spec.contains("body") || spec.contains("json") ||
           spec.contains("body_bytes") || spec.contains("body_hex");
}

std::optional<std::string> apply_spec(const Json& spec, Reply& reply) {
    if (!spec.is_object())
        return "a reply spec must be an object";
    if (spec_replaces(spec)) {
        Reply fresh;
        if (spec.contains("json")) {
            // json wins over the other body keys. It sets status 200 unless status is also given.
            fresh = json_reply(200, spec["json"]);
        } else if (spec.contains("body")) {
            if (!spec["body"].is_string())
                return "body must be a string";
            fresh.body = spec["body"].get<std::string>();
        } else if (spec.contains("body_hex")) {
            // Raw bytes that JSON text cannot carry, such as invalid UTF-8.
            if (!spec["body_hex"].is_string())
                return "body_hex must be a string";
            auto hex = spec["body_hex"].get<std::string>();
            if (hex.size() % 2 != 0)
                return "body_hex must have an even length";
            // Two hex digits per byte, in either case: "4a" gives 0x4A. A sign or non-hex
            // character, or a value that does not fill two digits, is rejected.
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                unsigned v = 0;
                auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
                if (ec != std::errc{} || p != hex.data() + i + 2)
                    return "body_hex is not hex";
                fresh.body.push_back(static_cast<char>(v));
            }
        } else if (spec.contains("body_bytes")) {
            if (!spec["body_bytes"].is_number_unsigned())
                return "body_bytes must be a number";
            auto n = spec["body_bytes"].get<std::uint64_t>();
            // The body repeats the alphabet from 'a': 30 bytes give a–z, then "abcd".
            fresh.body.resize(n);
            for (std::uint64_t i = 0; i < n; ++i)
                fresh.body[i] = static_cast<char>('a' + i % 26);
        }
        if (spec.contains("status")) {
            if (!spec["status"].is_number_unsigned())
                return "status must be a number";
            fresh.status = spec["status"].get<unsigned>();
        }
        reply = std::move(fresh);
    }
    // Headers are appended to the reply's existing list. In object form, non-string values are
    // sent as JSON text (5 becomes "5"); the array form allows repeated names.
    if (spec.contains("headers")) {
        const auto& h = spec["headers"];
        if (h.is_object()) {
            for (const auto& [k, v] : h.items())
                reply.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : dump(v));
        } else if (h.is_array()) {
            for (const auto& pair : h) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                    !pair[1].is_string())
                    return "headers must be [[name, value], ...]";
                reply.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
        } else {
            return "headers must be an object or an array of pairs";
        }
    }
    if (spec.contains("delay_ms")) {
        if (!spec["delay_ms"].is_number_unsigned())
            return "delay_ms must be a number";
        reply.delay = std::chrono::milliseconds(spec["delay_ms"].get<std::uint64_t>());
    }
    if (spec.contains("fault")) {
        // A non-string fault becomes the empty string and gets the error.
        auto f = spec["fault"].is_string() ? spec["fault"].get<std::string>() : std::string{};
        if (f == "reset")
            reply.fault = Fault::Reset;
        else if (f == "truncate")
            reply.fault = Fault::Truncate;
        else if (f == "slow")
            reply.fault = Fault::Slow;
        else if (f == "none")
            reply.fault = Fault::None;
        else
            return "fault must be reset, truncate, slow or none";
    }
    // chunk_bytes is raised to at least 1. Values of the wrong type here, unlike delay_ms, are
    // ignored without an error.
    if (spec.contains("chunk_bytes") && spec["chunk_bytes"].is_number_unsigned())
        reply.chunk_bytes = std::max<std::size_t>(1, spec["chunk_bytes"].get<std::size_t>());
    if (spec.contains("chunk_interval_ms") && spec["chunk_interval_ms"].is_number_unsigned())
        reply.chunk_interval =
            std::chrono::milliseconds(spec["chunk_interval_ms"].get<std::uint64_t>());
    if (spec.contains("close") && spec["close"].is_boolean())
        reply.close = spec["close"].get<bool>();
    return std::nullopt;
}

}  // namespace devsvc
