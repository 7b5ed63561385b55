/*
 * Turns a YAML configuration's text into byte ranges of top-level sections and into verdicts on
 * whether single lines carry secrets, working line by line with no real YAML parsing.
 * find_yaml_section walks the text one '\n'-terminated line at a time, using opens_section for the
 * first line and indentation for the rest. is_secret_line and names_secret share split_key_line,
 * which normalises a line's key before secret_word matches it against SECRET_WORDS.
 */
#include "yaml_sections.hpp"

#include <array>
#include <string>

#include "text.hpp"

namespace vc {
namespace {

constexpr std::array<std::string_view, 5> SECRET_WORDS = {"api_key", "apikey", "token", "secret",
                                                          "password"};
constexpr std::string_view WHITE_SPACE = " \t\r\n\f\v";

std::string_view trim_ws(std::string_view s) {
    const auto first = s.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos)
        return {};
    // A non-whitespace character exists here, so the last one is at or after `first`; e.g. "  ab
    // \n" gives first 2, last 3, length 2.
    return s.substr(first, s.find_last_not_of(WHITE_SPACE) - first + 1);
}

bool is_blank(std::string_view s) {
    return s.find_first_not_of(WHITE_SPACE) == std::string_view::npos;
}

bool opens_section(std::string_view line, std::string_view key) {
    // Only a key in the first column can match, and ':' must follow it at once, so for key "model"
    // the line "models:" fails on 's'.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':')
        return false;
    const auto rest = line.substr(key.size() + 1);
    // The colon must end the line or be followed by a space, tab, '\r' or '\n', so "model: x"
    // opens a section but "model:x" does not.
    return rest.empty() || rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
           rest.front() == '\n';
}

}  // namespace

std::optional<ByteRange> find_yaml_section(std::string_view text, std::string_view key) {
    std::optional<ByteRange> range;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lf = text.find('\n', pos);
        // Each line keeps its '\n'; a final line without one runs to the end of the text.
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        const std::string_view line = text.substr(pos, end - pos);
        if (!range) {
            if (opens_section(line, key))
                range = ByteRange{pos, end};
        } else if (is_blank(line)) {
            // passed over without extending the range
        } else if (line.front() == ' ' || line.front() == '\t') {
            // Only indented lines move the end, so blank lines after the section's last indented
            // line stay outside the range.
            range->end = end;
        } else {
            // Scanning stops here, so a later line with the same key is never looked at.
            break;
        }
        pos = end;
    }
    return range;
}

namespace {

struct KeyLine {
    std::string key;  // normalised
    std::string_view value;
};

std::optional<KeyLine> split_key_line(std::string_view line) {
    const auto lead = line.find_first_not_of(WHITE_SPACE);
    // A line of only whitespace has no colon and yields nullopt below.
    const std::string_view rest = lead == std::string_view::npos ? "" : line.substr(lead);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view key = rest.substr(0, colon);
    // Strips comment and list marks before the key, e.g. "# - api-key" becomes "api-key"; dashes
    // inside the key survive because only leading ones go.
    const auto marks = key.find_first_not_of("#- ");
    key = marks == std::string_view::npos ? "" : key.substr(marks);
    key = trim_ws(key);
    // Quotes come off both ends, as many as there are, so "\"API-Key\"" normalises to "api_key".
    while (!key.empty() && (key.front() == '"' || key.front() == '\''))
        key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\''))
        key.remove_suffix(1);
    std::string normal = ascii_lower(key);
    for (char& c : normal) {
        if (c == '-')
            c = '_';
    }
    return KeyLine{std::move(normal), rest.substr(colon + 1)};
}

bool secret_word(std::string_view key) {
    for (std::string_view word : SECRET_WORDS) {
        if (key == word)
            return true;
        // A longer key must end in the word with '_' just before it: "openai_api_key" matches,
        // "mytoken" does not.
        if (key.size() > word.size() && key.ends_with(word) &&
            key[key.size() - word.size() - 1] == '_') {
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_secret_line(std::string_view line) {
    const auto parts = split_key_line(line);
    // The value is everything after the first colon, so "api_key:" with only whitespace after it
    // is not a secret line, but "token: ''" is.
    return parts && !is_blank(parts->value) && secret_word(parts->key);
}

bool names_secret(std::string_view line) {
    const auto parts = split_key_line(line);
    return parts && secret_word(parts->key);
}

std::size_t key_column(std::string_view line) {
    // A line made only of spaces, tabs, '-' and '#' returns its full length.
    const auto at = line.find_first_not_of(" \t-#");
    return at == std::string_view::npos ? line.size() : at;
}

}  // namespace vc
