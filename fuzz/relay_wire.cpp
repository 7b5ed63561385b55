// The relay's wire pieces: the head of a relayed reply keeps no hop-by-hop field and frames the
// body as asked, a chunk's size line reads back as its size, the forwarded head carries the
// key and the length where they belong, the counted body keeps every byte it is given, and an
// error body is the compact JSON object the callers read.
//
// Input: a flags byte, two status bytes, then NUL-separated parts: reason, error code, error
// message, method, key, path, and name/value pairs of reply fields; what follows the last pair
// is also the body handed to the counted body, in pieces sized by the flags.

#include <string>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "relay_wire.hpp"
#include "text.hpp"

namespace {

using vc::ascii_iequals;

// Printable ASCII only: the texts the relay writes come from the service or from itself.
std::string printable(std::string_view s) {
    std::string out;
    // Bytes with the high bit set are dropped either way: as signed chars they fall below 0x20, as
    // unsigned ones they reach 0x7f or more.
    for (char c : s)
        if (c >= 0x20 && c < 0x7f)
            out.push_back(c);
    return out;
}

// A field name as a token: letters, digits and "-".
std::string token(std::string_view s) {
    std::string out;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            out.push_back(c);
    // An empty result becomes "x", so every inserted field has a name; for example "!!" gives "x".
    return out.empty() ? std::string("x") : out;
}

// Splits on CRLF, and the blank line that ends a head shows up as an empty entry: "a: 1\r\n\r\n"
// gives "a: 1" and "".
std::vector<std::string_view> lines_of(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        auto end = head.find("\r\n");
        if (end == std::string_view::npos)
            end = head.size();
        lines.push_back(head.substr(0, end));
        // The min keeps remove_prefix in range when no CRLF was found and end + 2 passes the end.
        head.remove_prefix(std::min(head.size(), end + 2));
    }
    return lines;
}

void check_reply_head(unsigned version, unsigned status, const std::string& reason,
                      const boost::beast::http::fields& fields, bool chunked, bool keep) {
    std::string head;
    vc::relay_detail::reply_head(head, version, status, reason, fields, chunked, keep);
    // The version is in tenths: 11 writes "HTTP/1.1" and 10 writes "HTTP/1.0".
    const std::string status_line = "HTTP/" + std::to_string(version / 10) + "." +
                                    std::to_string(version % 10) + " " + std::to_string(status) +
                                    " " + reason;
    FUZZ_CHECK(head.starts_with(status_line + "\r\n"));
    FUZZ_CHECK(head.ends_with("\r\n\r\n"));
    auto lines = lines_of(std::string_view(head).substr(status_line.size() + 2));
    std::size_t framing = 0, close = 0, keep_alive = 0;
    for (auto line : lines) {
        if (line.empty())
            continue;
        auto colon = line.find(':');
        FUZZ_CHECK(colon != std::string_view::npos);
        auto name = line.substr(0, colon);
        // The value is read from two bytes past the colon, so a field written as "name: value"
        // reads back as "value".
        auto value = line.substr(colon + 2);
        if (ascii_iequals(name, "transfer-encoding")) {
            ++framing;
            FUZZ_CHECK(value == "chunked");
        } else if (ascii_iequals(name, "connection")) {
            // Each comparison adds 0 or 1, so these count how often each connection value was
            // written.
            close += value == "close";
            keep_alive += value == "keep-alive";
        } else {
            // Any other field must not be one the relay drops, looked up by its lowercase name.
            FUZZ_CHECK(!vc::is_dropped_response_header(vc::ascii_lower(name)));
        }
    }
    // Exactly one "transfer-encoding: chunked" appears when the body is chunked, and none
    // otherwise.
    FUZZ_CHECK(framing == (chunked ? 1u : 0u));
    // HTTP/1.1 is persistent by default, so only closing needs a field; HTTP/1.0 closes by
    // default, so only keeping alive does.
    FUZZ_CHECK(close == (version >= 11 && !keep ? 1u : 0u));
    FUZZ_CHECK(keep_alive == (version < 11 && keep ? 1u : 0u));
}

void check_chunk_line(std::size_t size) {
    char line[vc::relay_detail::CHUNK_LINE_BYTES];
    const std::size_t n = vc::relay_detail::chunk_size_line(size, line);
    // The shortest line is one hex digit plus CRLF; for example 255 gives "ff\r\n", so n is 4.
    FUZZ_CHECK(n >= 3 && n <= sizeof line);
    FUZZ_CHECK(line[n - 2] == '\r' && line[n - 1] == '\n');
    // The hex digits before the CRLF must parse back to the size asked for.
    FUZZ_CHECK(std::stoull(std::string(line, n - 2), nullptr, 16) == size);
}

void check_upstream_head(const std::string& method, const std::string& path, const std::string& key,
                         std::optional<std::size_t> length) {
    vc::relay_detail::UpstreamBase base;
    base.host_field = "service.test";
    base.path = "/api";
    vc::relay_detail::RelayTarget target{"/" + path, "?q=1"};
    std::string head;
    vc::relay_detail::upstream_head(head, base, method, target, "x-a: 1\r\n", false, true, key,
                                    length);
    // The base path is put before the target path and the query follows it, with the host field on
    // the next line.
    FUZZ_CHECK(
        head.starts_with(method + " /api/" + path + "?q=1 HTTP/1.1\r\nhost: service.test\r\n"));
    FUZZ_CHECK(head.find("\r\nauthorization: Bearer " + key + "\r\n") != std::string::npos);
    FUZZ_CHECK(head.find("\r\nuser-agent: ") != std::string::npos);
    FUZZ_CHECK(head.find("\r\naccept: ") == std::string::npos);
    // A content-length field appears exactly when a length is given, and then it holds that
    // number.
    FUZZ_CHECK((head.find("\r\ncontent-length: ") != std::string::npos) == length.has_value());
    if (length)
        FUZZ_CHECK(head.find("\r\ncontent-length: " + std::to_string(*length) + "\r\n") !=
                   std::string::npos);
    FUZZ_CHECK(head.ends_with("\r\n\r\n"));
}

void check_error_body(unsigned status, const std::string& code, const std::string& message) {
    // The status always lies in 100..999, so the narrowing to 16 bits keeps it whole.
    auto res = vc::relay_error_response(static_cast<std::uint16_t>(status), code, message);
    FUZZ_CHECK(res.result_int() == status);
    FUZZ_CHECK(res[boost::beast::http::field::content_type] == "application/json");
    FUZZ_CHECK(res[boost::beast::http::field::content_length] == std::to_string(res.body().size()));
    // A compact body holds a space or newline only when the code or message brought one in.
    FUZZ_CHECK(res.body().find_first_of(" \n") == std::string::npos ||
               (code + message).find_first_of(" \n") != std::string::npos);
    // ordered_json keeps keys in written order, so the checks below see message, type and code in
    // that order.
    auto body = nlohmann::ordered_json::parse(res.body());
    FUZZ_CHECK(body.size() == 1 && body.begin().key() == "error");
    const auto& error = body["error"];
    FUZZ_CHECK(error.size() == 3);
    auto it = error.begin();
    FUZZ_CHECK(it.key() == "message" && *it == message);
    ++it;
    FUZZ_CHECK(it.key() == "type" && *it == "invalid_request_error");
    ++it;
    FUZZ_CHECK(it.key() == "code" && *it == code);
    // Dumping the parsed object again must give the same bytes, so the body is in nlohmann's
    // compact form.
    FUZZ_CHECK(res.body() == body.dump());
}

void check_counted_body(std::string_view rest, std::size_t piece, bool discard) {
    using Body = vc::relay_detail::CountedBody;
    Body::value_type value;
    value.discard = discard;
    boost::beast::http::request_header<> header;
    Body::reader reader(header, value);
    boost::system::error_code ec;
    reader.init(rest.size(), ec);
    FUZZ_CHECK(!ec);
    // Pieces are fed in order and the last may be shorter: 10 bytes in pieces of 4 go in as 4, 4
    // and 2.
    for (std::size_t at = 0; at < rest.size(); at += piece) {
        auto part = rest.substr(at, piece);
        const std::size_t used = reader.put(boost::asio::buffer(part.data(), part.size()), ec);
        FUZZ_CHECK(!ec && used == part.size());
    }
    reader.finish(ec);
    FUZZ_CHECK(!ec);
    // seen counts every byte even when discard keeps none of them.
    FUZZ_CHECK(value.seen == rest.size());
    FUZZ_CHECK(discard ? value.bytes.empty()
                       : std::string_view(value.bytes.data(), value.bytes.size()) == rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = vc::fuzz::as_text(data, size);
    const std::uint8_t flags = vc::fuzz::take_byte(text);
    const unsigned status =
        100 + (vc::fuzz::take_byte(text) * 256u + vc::fuzz::take_byte(text)) % 900;
    const std::string reason = printable(vc::fuzz::take_part(text));
    const std::string code = printable(vc::fuzz::take_part(text));
    const std::string message = printable(vc::fuzz::take_part(text));
    const std::string method = token(vc::fuzz::take_part(text));
    const std::string key = printable(vc::fuzz::take_part(text));
    const std::string path = token(vc::fuzz::take_part(text));
    // The body view is taken before the loop below consumes text, so it spans every field pair
    // that follows the path.
    const std::string_view body = text;

    boost::beast::http::fields fields;
    // Parts are taken in name/value pairs; a lone last name gets an empty value.
    while (!text.empty()) {
        const std::string name = token(vc::fuzz::take_part(text));
        fields.insert(name, printable(vc::fuzz::take_part(text)));
    }

    const bool chunked = flags & 1;
    const bool keep = flags & 2;
    const unsigned version = flags & 4 ? 10 : 11;
    check_reply_head(version, status, reason, fields, chunked, keep);
    // flags >> 3 scales the body size by 0..31, and adding the status keeps the size at least 100.
    check_chunk_line(body.size() * (flags >> 3) + status);
    // Shifting SIZE_MAX right by 0..63 tests sizes from the largest down, where the hex line is
    // longest.
    check_chunk_line(SIZE_MAX >> (flags & 63));
    check_upstream_head(method, path, key,
                        flags & 8 ? std::optional<std::size_t>(body.size()) : std::nullopt);
    check_error_body(status, code, message);
    // Pieces run from 1 to 16 bytes, and flag bit 16 picks discarding over keeping the bytes.
    check_counted_body(body, 1 + (flags >> 4), flags & 16);
    return 0;
}
