/*
 * Implements TOML edits that keep the rest of the text: parse reads the text with toml++, then
 * analyse maps each written value and each header line to byte offsets, and every edit is a splice
 * at those offsets. Each splice works on a copy of the text, parses and analyses it again, and
 * keeps the result only when it is still editable, so a refused edit leaves the document as it
 * was. The setters find the table a key belongs to and either replace the value's bytes or insert
 * a new line after that table's last key/value. insert_provider_entry and toml_extract use the
 * header sections to replace or copy whole blocks together with the comments above them.
 */
#include "toml_edit.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "adapter.hpp"
#include "codex.hpp"

namespace vc {
namespace {

// Returned when the document could not be analysed, or when a splice's result no longer parses or
// can no longer be analysed.
constexpr std::string_view CANNOT_EDIT =
    "config.toml could not be edited without changing the rest of it";
// The UTF-8 byte-order mark; it is skipped when toml++ positions and line starts are mapped to
// offsets.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Only space and tab are counted; line ends are handled separately by the callers.
bool is_blank_char(char c) {
    return c == ' ' || c == '\t';
}

// An empty key is never bare, so it is always written quoted. For example, "my-key_2" stays bare,
// while "a.b" and "a b" get quoted.
bool is_bare_key(std::string_view key) {
    if (key.empty())
        return false;
    return std::ranges::all_of(key, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// Each segment goes through toml_key, so {"t", "my key"} becomes t. followed by the quoted "my
// key". An empty path gives an empty string.
std::string dotted(std::span<const std::string> path) {
    std::string out;
    for (const auto& segment : path) {
        if (!out.empty())
            out += '.';
        out += toml_key(segment);
    }
    return out;
}

// Equal paths count as a match, and an empty prefix matches every path.
bool starts_with_path(std::span<const std::string> path, std::span<const std::string> prefix) {
    return path.size() >= prefix.size() && std::ranges::equal(path.first(prefix.size()), prefix);
}

// A table written with its own header or with dotted keys, as opposed to an inline one.
const toml::table* section_table(const toml::node* node) {
    // Inline tables are left out because their keys are not written on lines of their own, so they
    // cannot be spliced one by one.
    const auto* table = node ? node->as_table() : nullptr;
    return table && !table->is_inline() ? table : nullptr;
}

// An array written as [[a.b]] sections.
bool is_header_array(const toml::node& node) {
    const auto* array = node.as_array();
    // An empty array cannot come from [[...]] headers, since each such header adds one element.
    if (!array || array->empty())
        return false;
    return std::ranges::all_of(*array, [](const toml::node& n) { return section_table(&n); });
}

// True when `slice`, read as a value, is the same value as `node`: the region toml++ gave is
// exactly the value's text.
bool slice_holds(std::string_view slice, const toml::node& node) {
    // A region with blanks or a line end at either edge is not exactly the value's text, so
    // splicing it would leave or eat surrounding bytes.
    if (slice.empty() || is_blank_char(slice.front()) || is_blank_char(slice.back()) ||
        slice.back() == '\n' || slice.back() == '\r') {
        return false;
    }
    try {
        // The slice is parsed as the value of a throwaway key x, and a copy of the node is put
        // under the same key. A slice that cuts the value short fails to parse and counts as not
        // matching.
        const toml::table read = toml::parse(fmt::format("x = {}\n", slice));
        toml::table expected;
        node.visit([&expected](const auto& n) { expected.insert("x", n); });
        return read == expected;
    } catch (const std::exception&) {
        return false;
    }
}

// The key path a header line names, from the line read on its own.
std::optional<TomlDocument::Header> read_header(std::string_view line) {
    // Parsed alone, [a.b] gives table a holding an empty table b, and [[a.b]] gives table a
    // holding an array b with one empty table.
    toml::table parsed;
    try {
        parsed = toml::parse(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The line positions and section_end are filled in by analyse.
    TomlDocument::Header header{{}, false, 0, 0, 0};
    const toml::table* table = &parsed;
    while (!table->empty()) {
        // Each level must hold exactly one key, and an array may only be the last segment. Any
        // other shape means the line is not a plain header.
        if (table->size() != 1 || header.array)
            return std::nullopt;
        const auto entry = *table->begin();
        const toml::node& value = entry.second;
        header.path.emplace_back(entry.first.str());
        if (const auto* array = value.as_array()) {
            if (array->size() != 1 || !section_table(array->get(0)))
                return std::nullopt;
            header.array = true;
            table = array->get(0)->as_table();
        } else if (const auto* sub = section_table(&value)) {
            table = sub;
        } else {
            return std::nullopt;
        }
    }
    // A line that parses to nothing names no table.
    if (header.path.empty())
        return std::nullopt;
    return header;
}

std::string with_line_feed(std::string text) {
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text;
}

// What goes before a section appended at the end of `text`: a line end and one blank line.
std::string section_separator(std::string_view text) {
    // For example, "a = 1" gets "\n\n", "a = 1\n" gets "\n", and text already ending in a blank
    // line gets nothing.
    if (text.empty() || text.ends_with("\n\n"))
        return "";
    return text.ends_with('\n') ? "\n" : "\n\n";
}

// One key = string line per pair, in the item's order.
std::string entry_lines(const TomlEntries& item) {
    std::string out;
    for (const auto& [key, value] : item)
        out += fmt::format("{} = {}\n", toml_key(key), toml_quote(value));
    return out;
}

// Builds the same pairs on one line as { k = v, ... }, used when the old entry was written as a
// single value.
std::string inline_table(const TomlEntries& item) {
    std::string out = "{ ";
    for (std::size_t i = 0; i < item.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += fmt::format("{} = {}", toml_key(item[i].first), toml_quote(item[i].second));
    }
    return out + " }";
}

// Linear search for an exact full path. The result is null when the path is a table, or is only
// part of another written value such as an inline table.
const TomlDocument::KeyValue* find_key_value(const TomlDocument& doc,
                                             std::span<const std::string> path) {
    for (const auto& kv : doc.key_values()) {
        if (std::ranges::equal(kv.path, path))
            return &kv;
    }
    return nullptr;
}

// Where a new key/value of the root table goes: after its last one, else before the first
// header and the comments above it (then a blank line is kept between), else at the end.
struct RootPoint {
    // Byte offset where the new line is inserted.
    std::size_t at;
    // Whether the point sits just above the first header's comments, so the caller adds a blank
    // line after the new key.
    bool before_header;
};

RootPoint root_insert_point(const TomlDocument& doc) {
    std::optional<std::size_t> after_last;
    for (const auto& kv : doc.key_values()) {
        // Only values that start before the first header belong to the root, including its dotted
        // keys. Taking the end of the value's line carries multi-line values along whole. For
        // example, in "a = 1\nb = 2\n[t]\n" the point is offset 12, just after "b = 2\n".
        if (kv.value_begin < doc.root_end())
            after_last = std::max(after_last.value_or(0), doc.line_end(kv.value_end));
    }
    if (after_last)
        return {*after_last, false};
    if (!doc.headers().empty())
        return {doc.with_leading_comments(doc.headers().front().line_start), true};
    return {doc.text().size(), false};
}

// `added` with the document's own line ends: a file written with CR LF keeps them.
std::string in_line_ends(const TomlDocument& doc, std::string_view added) {
    const std::string& text = doc.text();
    const auto lf = text.find('\n');
    // The style is judged from the first line feed alone: if it is preceded by a carriage return,
    // every line feed added gets one too.
    if (lf == std::string::npos || lf == 0 || text[lf - 1] != '\r')
        return std::string(added);
    std::string out;
    for (char c : added) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

IoStatus insert_line(TomlDocument& doc, std::size_t at, std::string line) {
    // When `at` falls inside a line, because the text ends without a line feed, a line feed goes
    // first. For example, "a = 1" with at 5 receives "\nb = 2\n".
    if (doc.line_start(at) != at)
        line.insert(line.begin(), '\n');
    return doc.splice(at, at, in_line_ends(doc, line));
}

IoStatus insert_root_line(TomlDocument& doc, std::string line) {
    const auto point = root_insert_point(doc);
    // The extra line feed leaves a blank line between the new key and the header's comments below
    // it.
    if (point.before_header)
        line += '\n';
    return insert_line(doc, point.at, std::move(line));
}

IoError cannot_set(std::span<const std::string> path) {
    return invalid_data(
        fmt::format("{} in config.toml is not a plain value and cannot be set", dotted(path)));
}

// Walks table_path from the root. A missing segment ends the walk with no table, and a new section
// is then added. A segment that exists but is a value, an inline table or an array is refused, and
// the error names the path up to that segment.
IoStatus set_rendered(TomlDocument& doc, std::vector<std::string> table_path, std::string_view key,
                      std::string_view rendered) {
    const toml::table* table = &doc.table();
    for (std::size_t i = 0; i < table_path.size() && table; ++i) {
        const auto* node = table->get(table_path[i]);
        if (!node) {
            table = nullptr;
            break;
        }
        table = section_table(node);
        if (!table) {
            return std::unexpected(cannot_set(std::span(table_path).first(i + 1)));
        }
    }
    auto path = table_path;
    path.emplace_back(key);
    const std::string line = fmt::format("{} = {}\n", toml_key(key), rendered);

    if (!table) {
        // For example, table_path {"features"} on text ending in "x = 1\n" appends
        // "\n[features]\n" and the key line.
        const std::string section =
            fmt::format("{}[{}]\n{}", section_separator(doc.text()), dotted(table_path), line);
        const auto end = doc.text().size();
        return doc.splice(end, end, in_line_ends(doc, section));
    }
    // An existing key keeps its own key text, spacing and trailing comment; only its value bytes
    // change. A key that is present but not written as its own key/value is refused.
    if (table->get(key)) {
        const auto* kv = find_key_value(doc, path);
        if (!kv)
            return std::unexpected(cannot_set(path));
        return doc.splice(kv->value_begin, kv->value_end, rendered);
    }
    if (table_path.empty())
        return insert_root_line(doc, line);
    // Only a [table] header with exactly this path takes the line, placed after its last key/value
    // (or after the header line when the section is empty). [[...]] elements are skipped.
    for (const auto& header : doc.headers()) {
        if (!header.array && header.path == table_path)
            return insert_line(doc, header.section_end, line);
    }
    // A table made by dotted keys or only through its sub-tables: a dotted key at the root.
    return insert_root_line(doc, fmt::format("{} = {}\n", dotted(path), rendered));
}

}  // namespace

// A text that parses but cannot be analysed is still returned for reading, with editable_ false.
// The text is moved in only after toml::parse succeeded.
std::expected<TomlDocument, std::string> TomlDocument::parse(std::string text) {
    TomlDocument doc;
    try {
        doc.table_ = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(std::string(e.description()));
    }
    doc.text_ = std::move(text);
    doc.editable_ = doc.analyse();
    return doc;
}

std::size_t TomlDocument::offset_of(const toml::source_position& pos) const {
    if (pos.line == 0)
        return 0;
    if (pos.line - 1 >= line_starts_.size())
        return text_.size();
    std::size_t at = line_starts_[pos.line - 1];
    if (pos.line == 1 && std::string_view(text_).starts_with(BOM))
        at += BOM.size();
    // Columns count code points.
    for (std::size_t column = 1; column < pos.column && at < text_.size(); ++column) {
        ++at;
        while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80)
            ++at;
    }
    return std::min(at, text_.size());
}

std::size_t TomlDocument::line_end(std::size_t offset) const {
    const auto lf = text_.find('\n', offset);
    // The last line, when it has no line feed, ends at the text's end.
    return lf == std::string::npos ? text_.size() : lf + 1;
}

std::size_t TomlDocument::line_start(std::size_t offset) const {
    // A byte-order mark is not part of the first line.
    const std::size_t first = std::string_view(text_).starts_with(BOM) ? BOM.size() : 0;
    if (offset <= first)
        return first;
    // Searching from offset - 1 makes an offset that sits at a line start return itself.
    const auto lf = text_.rfind('\n', offset - 1);
    return lf == std::string::npos ? first : lf + 1;
}

// Stops at a blank line, at a line that is not a comment, or at a '#' line lying inside a
// multi-line value such as a string, which is not a comment at all.
std::size_t TomlDocument::with_leading_comments(std::size_t start) const {
    while (start > 0) {
        const auto above = line_start(start - 1);
        const std::string_view line = std::string_view(text_).substr(above, start - above);
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] != '#')
            break;
        const bool in_value = std::ranges::any_of(key_values_, [above](const KeyValue& kv) {
            return kv.value_begin < above && above < kv.value_end;
        });
        if (in_value)
            break;
        start = above;
    }
    return start;
}

std::size_t TomlDocument::root_end() const {
    return headers_.empty() ? text_.size() : headers_.front().line_start;
}

// Works in three passes. It records line starts, then walks the parsed table to record where each
// written value stands and check the match, then scans for header lines and computes each
// section's end. It returns false when any value's region does not match its text or a '[' line
// cannot be read as a header.
bool TomlDocument::analyse() {
    line_starts_ = {0};
    for (std::size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == '\n')
            line_starts_.push_back(i + 1);
    }

    bool ok = true;
    std::vector<std::string> path;
    // The lambda takes itself as a parameter because a lambda cannot name itself to recurse.
    auto walk = [&](auto& self, const toml::table& table) -> void {
        for (const auto& [key, node] : table) {
            path.emplace_back(key.str());
            // Section tables and [[...]] elements are walked into so that keys get full paths.
            // Keys of different array elements therefore share a path, such as {a, x} twice for
            // two [[a]] sections.
            if (const auto* sub = section_table(&node)) {
                self(self, *sub);
            } else if (is_header_array(node)) {
                for (const auto& element : *node.as_array())
                    self(self, *element.as_table());
            } else {
                // Everything else is one key/value: plain values, inline tables and arrays of
                // values.
                const auto begin = offset_of(node.source().begin);
                const auto end = offset_of(node.source().end);
                // The text between the line start and the value must end in '=' once blanks are
                // removed. This means the value begins right after its key, on the same line.
                std::string_view before =
                    std::string_view(text_).substr(line_start(begin), begin - line_start(begin));
                while (!before.empty() && is_blank_char(before.back()))
                    before.remove_suffix(1);
                if (end <= begin || !before.ends_with('=') ||
                    !slice_holds(std::string_view(text_).substr(begin, end - begin), node)) {
                    ok = false;
                }
                // It is recorded even on a mismatch, since later passes still need the regions.
                key_values_.push_back({path, begin, end});
            }
            path.pop_back();
        }
    };
    walk(walk, table_);
    // The walk follows the table's iteration order rather than the text. Sorting puts values in
    // text order, which toml_extract relies on to copy lines in document order.
    std::ranges::sort(key_values_, {}, &KeyValue::value_begin);

    for (const std::size_t raw_start : line_starts_) {
        // line_start moves the first line past a byte-order mark. A start at the end of the text
        // is the empty line after a final line feed.
        const std::size_t start = line_start(raw_start);
        if (start >= text_.size())
            break;
        const std::size_t end = line_end(start);
        const std::string_view line = std::string_view(text_).substr(start, end - start);
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] != '[')
            continue;
        // A line starting with '[' inside a multi-line array or string is not a header.
        const bool in_value = std::ranges::any_of(key_values_, [start](const KeyValue& kv) {
            return kv.value_begin < start && start < kv.value_end;
        });
        if (in_value)
            continue;
        auto header = read_header(line);
        // Scanning stops here, and the whole document becomes non-editable.
        if (!header)
            return false;
        header->line_start = start;
        header->line_end = end;
        headers_.push_back(std::move(*header));
    }
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        auto& header = headers_[i];
        const std::size_t next =
            i + 1 < headers_.size() ? headers_[i + 1].line_start : text_.size();
        // A section ends at the line end of the last value that starts between its header line and
        // the next header. Comments after that value are left out, so they stay with the next
        // header. For example, in "[t]\na = 1\n# c\n[u]\n" section t ends just after "a = 1\n".
        header.section_end = header.line_end;
        for (const auto& kv : key_values_) {
            if (kv.value_begin >= header.line_end && kv.value_begin < next)
                header.section_end = std::max(header.section_end, line_end(kv.value_end));
        }
    }
    return ok;
}

// Every edit goes through here. The change is made on a copy and adopted only if the new text
// parses and analyses cleanly; otherwise the document and its offsets stay untouched.
IoStatus TomlDocument::splice(std::size_t begin, std::size_t end, std::string_view bytes) {
    if (!editable_)
        return std::unexpected(invalid_data(std::string(CANNOT_EDIT)));
    std::string next = text_;
    next.replace(begin, end - begin, bytes);
    auto reread = parse(std::move(next));
    if (!reread || !reread->editable_)
        return std::unexpected(invalid_data(std::string(CANNOT_EDIT)));
    *this = std::move(*reread);
    return {};
}

std::string toml_key(std::string_view key) {
    return is_bare_key(key) ? std::string(key) : toml_quote(key);
}

// Root table, with the text quoted as a TOML string.
IoStatus toml_set_keep_decor(TomlDocument& doc, std::string_view key, std::string_view text) {
    return set_rendered(doc, {}, key, toml_quote(text));
}

IoStatus toml_set_in_table(TomlDocument& doc, std::string_view table, std::string_view key,
                           std::string_view rendered) {
    return set_rendered(doc, {std::string(table)}, key, rendered);
}

// There are three cases. A missing entry is added as a new section. An entry written as a single
// value has its value replaced by an inline table. An entry written as sections has its sections
// replaced. Anything else is refused.
IoStatus insert_provider_entry(TomlDocument& doc, std::string_view table, const TomlEntries& item) {
    const auto* node = doc.table().get(table);
    if (node && !section_table(node)) {
        return std::unexpected(
            invalid_data(fmt::format("{} in config.toml is not a table", table)));
    }
    const std::vector<std::string> entry_path{std::string(table), "velmora"};
    const std::string section =
        in_line_ends(doc, fmt::format("[{}]\n{}", dotted(entry_path), entry_lines(item)));
    // as_table is reached only when section_table already accepted the node.
    const toml::node* existing = node ? node->as_table()->get("velmora") : nullptr;

    if (!existing) {
        std::optional<std::size_t> after;
        // The new section goes after the furthest-reaching section whose header starts with the
        // table, sub-tables included, so it lands beside them. When the table has no header at
        // all, the section goes at the end.
        for (const auto& header : doc.headers()) {
            if (header.path.front() == table)
                after = std::max(after.value_or(0), header.section_end);
        }
        const std::string& text = doc.text();
        if (!after)
            return doc.splice(text.size(), text.size(),
                              in_line_ends(doc, section_separator(text)) + section);
        // One line feed gives a blank line when the section already ends with one; otherwise two
        // are needed. `after` is always past a header line, so the index is in range.
        const std::string lead = text[*after - 1] == '\n' ? "\n" : "\n\n";
        return doc.splice(*after, *after, in_line_ends(doc, lead) + section);
    }
    if (const auto* kv = find_key_value(doc, entry_path))
        return doc.splice(kv->value_begin, kv->value_end, inline_table(item));

    const auto refuse = [&] {
        return std::unexpected(invalid_data(
            fmt::format("{} in config.toml cannot be replaced in place", dotted(entry_path))));
    };
    // For example, an entry written as [[...]] elements, or one held only by dotted keys, is
    // refused.
    if (!section_table(existing))
        return refuse();
    std::vector<const TomlDocument::Header*> sections;
    for (const auto& header : doc.headers()) {
        if (starts_with_path(header.path, entry_path)) {
            // Refused because an array entry has more than one section, and one section cannot
            // stand for all of them.
            if (header.array && header.path.size() == entry_path.size())
                return refuse();
            sections.push_back(&header);
        }
    }
    // Every key of the old entry must lie in its own sections, or some would be left behind.
    for (const auto& kv : doc.key_values()) {
        if (!starts_with_path(kv.path, entry_path))
            continue;
        const bool inside = std::ranges::any_of(sections, [&kv](const auto* header) {
            // A key counts as inside when its value starts between a header line's end and that
            // header's section end.
            return kv.value_begin >= header->line_end && kv.value_begin < header->section_end;
        });
        if (!inside)
            return refuse();
    }
    // With no headers, the entry exists only through dotted keys and has no block that could be
    // replaced.
    if (sections.empty())
        return refuse();

    // The new section replaces the entry's own [table.key] section. Sub-sections are removed. If
    // there is no own header, the first sub-section in text order takes its place. Going from the
    // last section backwards keeps the earlier offsets valid while text shrinks.
    const bool has_own = std::ranges::any_of(
        sections, [&](const auto* header) { return header->path.size() == entry_path.size(); });
    std::string text = doc.text();
    for (std::size_t i = sections.size(); i-- > 0;) {
        const auto* header = sections[i];
        const bool own = header->path.size() == entry_path.size();
        const bool takes_place = own || (!has_own && i == 0);
        text.replace(header->line_start, header->section_end - header->line_start,
                     takes_place ? section : std::string());
    }
    // The whole text is spliced once, so one parse-and-analyse check covers all removals.
    return doc.splice(0, doc.text().size(), text);
}

// A root key/value counts for a key when its path starts with that key, so dotted keys such as
// tui.x = 1 are included. Each piece runs from the comments above it to the end of its value's
// line. A key listed twice is copied twice.
TomlExtract toml_extract(const TomlDocument& doc, std::span<const std::string_view> keys) {
    TomlExtract out;
    const std::string_view text = doc.text();
    for (std::string_view key : keys) {
        for (const auto& kv : doc.key_values()) {
            // Values past root_end belong to header sections, which the second loop copies whole.
            if (kv.path.front() != key || kv.value_begin >= doc.root_end())
                continue;
            const auto begin = doc.with_leading_comments(doc.line_start(kv.value_begin));
            out.root +=
                with_line_feed(std::string(text.substr(begin, doc.line_end(kv.value_end) - begin)));
        }
    }
    for (std::string_view key : keys) {
        for (const auto& header : doc.headers()) {
            if (header.path.front() != key)
                continue;
            const auto begin = doc.with_leading_comments(header.line_start);
            // Sections are separated by a blank line; root lines are not separated.
            if (!out.sections.empty())
                out.sections += '\n';
            out.sections +=
                with_line_feed(std::string(text.substr(begin, header.section_end - begin)));
        }
    }
    return out;
}

}  // namespace vc
