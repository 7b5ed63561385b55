#pragma once
// Edits of a TOML document that change only the text of what they touch: toml++ reads the
// document and tells where each value stands; the edits splice the text at those places, so
// comments, spacing and key order elsewhere stay byte for byte. What cannot be edited that way
// is refused with an error and the text is left as it was.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "error.hpp"

namespace vc {

// Keys and string values of a table, in the order they are written.
using TomlEntries = std::vector<std::pair<std::string, std::string>>;

class TomlDocument {
public:
    // The text parsed; on failure the TOML reader's message.
    static std::expected<TomlDocument, std::string> parse(std::string text);

    const std::string& text() const { return text_; }
    const toml::table& table() const { return table_; }
    // False when toml++'s positions could not be matched to the text; every edit then fails.
    bool editable() const { return editable_; }

    // A key/value line written in the document: its full key path and where its value stands.
    struct KeyValue {
        std::vector<std::string> path;
        std::size_t value_begin;
        std::size_t value_end;
    };
    // A table header line ([a.b] or [[a.b]]) and the text of its section.
    struct Header {
        std::vector<std::string> path;
        bool array;
        std::size_t line_start;
        std::size_t line_end;
        std::size_t section_end;  // the end of the line of its last key/value
    };

    const std::vector<KeyValue>& key_values() const { return key_values_; }
    const std::vector<Header>& headers() const { return headers_; }
    // Where the key/values of the root table end: the first header line, else the end.
    std::size_t root_end() const;
    // The end of the line holding `offset`, with its line feed.
    std::size_t line_end(std::size_t offset) const;
    // The start of the line holding `offset`.
    std::size_t line_start(std::size_t offset) const;
    // `line_start` moved up over the comment lines directly above it.
    std::size_t with_leading_comments(std::size_t line_start) const;

    // Replaces [begin, end) with `bytes` and reads the result again.
    IoStatus splice(std::size_t begin, std::size_t end, std::string_view bytes);

private:
    TomlDocument() = default;
    bool analyse();
    std::size_t offset_of(const toml::source_position& pos) const;

    std::string text_;
    toml::table table_;
    std::vector<std::size_t> line_starts_;
    std::vector<KeyValue> key_values_;
    std::vector<Header> headers_;
    bool editable_ = false;
};

// `key` as a TOML key: bare when it can be, else a quoted string.
std::string toml_key(std::string_view key);

// Sets `key` of the root table to `text` as a TOML string. When the key already holds a plain
// value, only that value's text is replaced; a new key goes after the root's last key/value.
IoStatus toml_set_keep_decor(TomlDocument& doc, std::string_view key, std::string_view text);

// Sets `key` of the top-level table `table` to `rendered` (a TOML value as text) the same way;
// a missing table is added as a section at the end.
IoStatus toml_set_in_table(TomlDocument& doc, std::string_view table, std::string_view key,
                           std::string_view rendered);

// Stores `item` under the key "velmora" of the top-level table `table` (which must be missing or
// a table written with headers or dotted keys), replacing an existing entry of that name where it
// stands. A missing table is added as one shown only through its sub-table.
IoStatus insert_provider_entry(TomlDocument& doc, std::string_view table, const TomlEntries& item);

// The text of the top-level settings `keys` of `doc`, with the comment lines directly above
// them: `root` holds the key/value lines written before the first header, `sections` the header
// sections, each in the order of `keys` and, within one key, of the document.
struct TomlExtract {
    std::string root;
    std::string sections;
};
TomlExtract toml_extract(const TomlDocument& doc, std::span<const std::string_view> keys);

}  // namespace vc
