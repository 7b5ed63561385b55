/*
 * Builds and classifies I/O errors, makes random hex strings from the OS generator, formats UTC
 * timestamps, and holds small text, environment and path helpers. The UTF-8 checks, lossy
 * conversion, truncation and white-space trimming all rest on two scanners: utf8_seq_len accepts
 * one well-formed sequence, and invalid_run_len measures the bad bytes to skip in one step. The
 * curl library's global setup is guarded so it runs once per process.
 */
#include "lib.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vc {

IoError IoError::from_errno(int err) {
    return IoError{std::error_code(err, std::system_category()), {}};
}

IoError IoError::from_code(std::error_code ec) {
    return IoError{ec, {}};
}

IoError IoError::invalid_data(std::string message) {
    return IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

IoError IoError::unsupported(std::string message) {
    return IoError{std::make_error_code(std::errc::not_supported), std::move(message)};
}

bool IoError::is_not_found() const {
    // Only errors made from an OS code carry no message, so a not-found status built through
    // invalid_data or unsupported never matches here.
    return !message && code == std::errc::no_such_file_or_directory;
}

bool IoError::is_invalid_data() const {
    // An EINVAL that comes straight from the OS has no message and so is not counted as invalid
    // data.
    return message.has_value() && code == std::errc::invalid_argument;
}

std::string IoError::text() const {
    if (message)
        return *message;
    return fmt::format("{} (os error {})", code.message(), code.value());
}

namespace {

// Largest request getrandom(2) always satisfies in one call.
constexpr std::size_t RANDOM_CHUNK = 256;

[[noreturn]] void random_failed(int err) {
    // Failure aborts the process instead of returning, so random_hex never reports an error to its
    // callers.
    std::fprintf(stderr, "OS random generator: %s (os error %d)\n", std::strerror(err), err);
    std::abort();
}

void fill_random(unsigned char* buf, std::size_t n) {
    while (n > 0) {
        std::size_t want = n < RANDOM_CHUNK ? n : RANDOM_CHUNK;
        // Requests are capped at RANDOM_CHUNK bytes. An interrupted call is retried, and a
        // zero-byte result is treated as EIO so the loop cannot spin forever.
        ssize_t got = getrandom(buf, want, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            random_failed(errno);
        }
        if (got == 0)
            random_failed(EIO);
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the day count so the internal year starts on 0000-03-01. For z = 0: z = 719468, era
    // 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, and y goes from 1969 to 1970, giving
    // 1970-01-01.
    z += 719468;
    // Subtracting 146096 first makes the division floor for negative day counts instead of
    // truncating toward zero.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February come at the end of the March-based internal year, so they belong to the
    // next calendar year.
    if (m <= 2)
        ++y;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    if (c < 0x80)
        return 1;
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    // C0 and C1 are left out as leads because they could only start overlong forms. Bytes F5 and
    // above, and bare continuation bytes, fall through to the final 0.
    if (c >= 0xC2 && c <= 0xDF)
        return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2))
            return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0)
            return 0;  // overlong
        if (c == 0xED && b(i + 1) > 0x9F)
            return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3))
            return 0;
        if (c == 0xF0 && b(i + 1) < 0x90)
            return 0;  // overlong
        if (c == 0xF4 && b(i + 1) > 0x8F)
            return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Length of the maximal prefix of an invalid sequence at s[i] (at least 1), as the Unicode
// "substitution of maximal subparts" practice counts it.
std::size_t invalid_run_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t need;
    // The narrower range from the lead byte limits only the second byte. It is reset to 80..BF
    // once that byte is accepted.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t k = 1;
    // Stops at the end of input or at the first byte out of range. For example, an E2 lead, one
    // valid continuation, then 'A' gives 2, so both bytes become a single replacement.
    while (k < need && i + k < s.size()) {
        const unsigned char x = b(i + k);
        if (x < lo || x > hi)
            break;
        lo = 0x80;
        hi = 0xBF;
        ++k;
    }
    return k;
}

}  // namespace

std::string random_hex(std::size_t n) {
    std::vector<unsigned char> buf(n);
    fill_random(buf.data(), n);
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : buf)
        out += hex_byte(b);
    return out;
}

std::string hex_byte(std::uint8_t b) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    return std::string{DIGITS[b >> 4], DIGITS[b & 0x0F]};
}

std::string utc_stamp(std::chrono::system_clock::time_point t) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Times before the epoch are clamped to it and print as 19700101T000000Z.
    const std::int64_t total = secs < 0 ? 0 : static_cast<std::int64_t>(secs);
    const std::int64_t days = total / 86400;
    const std::int64_t sod = total % 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // For 86399 seconds: days 0, sod 86399, so the result is 19700101T235959Z.
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, m, d, sod / 3600, sod / 60 % 60,
                       sod % 60);
}

namespace {

// Length of the Unicode White_Space character (UTF-8) that starts `s` at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    const std::size_t len = utf8_seq_len(s, i);
    std::string_view ch = s.substr(i, len);
    if (len == 1)
        return ch[0] == ' ' || (ch[0] >= '\t' && ch[0] <= '\r') ? 1 : 0;
    const bool space = ch == "\xC2\x85" || ch == "\xC2\xA0" || ch == "\xE1\x9A\x80" ||
                       ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9" || ch == "\xE2\x80\xAF" ||
                       ch == "\xE2\x81\x9F" || ch == "\xE3\x80\x80" ||
                       (len == 3 && ch[0] == '\xE2' && ch[1] == '\x80' &&
                        static_cast<unsigned char>(ch[2]) <= 0x8A);
    return space ? len : 0;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = white_space_at(text, 0);
        if (n == 0)
            break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t n = 0;
        // Tries suffixes of 1, 2 and 3 bytes and accepts one only when a white-space character of
        // exactly that length starts there. A trailing continuation byte on its own is never a
        // valid start, so it is never cut.
        for (std::size_t k = 1; k <= 3 && k <= text.size() && n == 0; ++k) {
            if (white_space_at(text, text.size() - k) == k)
                n = k;
        }
        if (n == 0)
            break;
        text.remove_suffix(n);
    }
    return text;
}

std::string env_or_default(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr)
        return std::string(fallback);
    std::string_view value(v);
    // An unset variable, invalid UTF-8, or a value that is only white space all give the fallback.
    // Any other value is returned untrimmed.
    if (!is_valid_utf8(value))
        return std::string(fallback);
    if (trim_white_space(value).empty())
        return std::string(fallback);
    return std::string(value);
}

std::string relay_base_url(std::uint16_t port) {
    return fmt::format("http://127.0.0.1:{}", port);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    // Counts characters, with each invalid run counted as one, the same way utf8_lossy
    // substitutes. The cut never falls inside a sequence, and n = 0 gives an empty string.
    while (i < text.size() && count < n) {
        const std::size_t len = utf8_seq_len(text, i);
        i += len == 0 ? invalid_run_len(text, i) : len;
        ++count;
    }
    return std::string(text.substr(0, i));
}

std::vector<std::filesystem::path> split_path_var(std::string_view value) {
    std::vector<std::filesystem::path> out;
    // Empty fields are kept: "" gives one empty path, and "a::b" gives three entries with an empty
    // one in the middle.
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = value.find(':', start);
        if (colon == std::string_view::npos) {
            out.emplace_back(std::string(value.substr(start)));
            return out;
        }
        out.emplace_back(std::string(value.substr(start, colon - start)));
        start = colon + 1;
    }
}

bool program_in_dirs(const std::vector<std::filesystem::path>& dirs, std::string_view name) {
    for (const auto& dir : dirs) {
        std::error_code ec;
        // The error_code overload means an unreadable or missing directory just counts as not
        // holding the program, with no exception.
        if (std::filesystem::is_regular_file(dir / std::string(name), ec))
            return true;
    }
    return false;
}

bool path_exists(const std::filesystem::path& p) {
    struct stat st;
    // stat follows symbolic links, so a dangling link gives false, as does any other stat failure,
    // such as permission denied.
    return ::stat(p.c_str(), &st) == 0;
}

std::string yaml_indent_line(std::string_view line) {
    return fmt::format("  {}\n", line);
}

void install_tls_provider() {
    static std::once_flag once;
    // call_once keeps concurrent first callers from running the global init more than once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = utf8_seq_len(bytes, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = utf8_seq_len(bytes, i);
        if (len == 0) {
            // Each invalid run found by invalid_run_len becomes exactly one replacement character,
            // so the output can be shorter or longer than the reserved size.
            out += "\xEF\xBF\xBD";
            i += invalid_run_len(bytes, i);
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace vc
