#pragma once
// Line-level reading of a YAML configuration: top-level sections and lines that hold secrets.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vc {

struct ByteRange {
    std::size_t start;
    std::size_t end;
};

// The first top-level section `key` of `text`: from its key line to the end of its last
// indented non-blank line. Blank lines inside are passed over; any line in the first column
// (a comment and a "-" item included) ends it.
std::optional<ByteRange> find_yaml_section(std::string_view text, std::string_view key);

// True when a configuration line assigns a non-blank value to a key named like a secret
// ("api_key", "apikey", "token", "secret", "password", alone or after "_"), also when the line
// is commented out or a list item.
bool is_secret_line(std::string_view line);

// True when the line's key is named like a secret, whatever its value.
bool names_secret(std::string_view line);

// Where the line's key begins, after its indentation and any "-" or "#" marks.
std::size_t key_column(std::string_view line);

}  // namespace vc
