/*
 * UTF-8 checks and small ASCII helpers. utf8_seq_len decides whether one well-formed sequence
 * starts at a position and how long it is. is_valid_utf8, utf8_lossy, truncate_chars and
 * trim_white_space all step through text with it. Where it reports an invalid spot,
 * invalid_run_len tells utf8_lossy and truncate_chars how many bytes to treat as one broken unit.
 */
#include "text.hpp"

namespace vc {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    if (c < 0x80)
        return 1;
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF)
        return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // left guards every byte read, so a sequence cut off by the end of the input counts as
        // invalid instead of being read past.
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
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF reach here: lone continuation bytes, two-byte
    // overlong leads, and leads beyond the four-byte range.
    return 0;
}

// Length of the maximal prefix of an invalid sequence at s[i] (at least 1), as the Unicode
// "substitution of maximal subparts" practice counts it.
std::size_t invalid_run_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t need;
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
    // Counts bytes that could still continue the sequence; only the second byte uses the narrowed
    // lo..hi range, after which any continuation byte fits. For ED A0 the bound 0x9F stops at k =
    // 1; for E2 82 followed by A, the run is two bytes and A starts afresh.
    std::size_t k = 1;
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

// Length of the Unicode White_Space character (UTF-8) that starts `s` at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    const std::size_t len = utf8_seq_len(s, i);
    std::string_view ch = s.substr(i, len);
    // A single byte is white space only for space and tab through carriage return; when len is 0,
    // ch is empty and every comparison below fails, giving 0.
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

std::string hex_byte(std::uint8_t b) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    // High nibble first: 0xAB gives "ab".
    return std::string{DIGITS[b >> 4], DIGITS[b & 0x0F]};
}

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
        // Tries the last one, two and three bytes, as the longest white space recognised is three
        // bytes; requiring a return of exactly k rejects a suffix that is only the tail of a
        // longer sequence.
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

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const std::size_t len = utf8_seq_len(text, i);
        // An invalid run advances past its maximal subpart yet counts as one character, as
        // utf8_lossy gives it one replacement; with n = 0 the loop never runs and the result is
        // empty.
        i += len == 0 ? invalid_run_len(text, i) : len;
        ++count;
    }
    return std::string(text.substr(0, i));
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
            out += "\xEF\xBF\xBD";
            i += invalid_run_len(bytes, i);
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return std::string(url);
}

}  // namespace vc
