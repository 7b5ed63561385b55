// The Hermes Agent block edit on a real config.yaml in a scratch home. For any text: a refusal
// leaves the file as it was with no backup; a second edit writes nothing; taking the block out
// again gives the first text back. When the text is a YAML mapping (or empty) with distinct
// plain keys whose top-level "providers" is absent, empty or such a mapping, every line of
// content holds a key's colon or a list item and starts with no anchor, tag, alias, block scalar
// or complex key, and a key added at its end at the depth of its first line is read as one more
// top-level key (yaml-cpp takes some malformed files, ignoring what follows a stray line, where
// a conforming reader fails), the edited file parses as YAML, holds our entry under the
// top-level "providers", and keeps every other top-level value and provider.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <yaml-cpp/yaml.h>

#include "fuzz.hpp"
#include "hermes.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view URL = "http://127.0.0.1:47821";

fs::path scratch_home() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
           ("vc-fuzz-hermes-" + std::to_string(::getpid()));
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// yaml-cpp recurses once per nesting level; deep flow collections are not what this checks. Nor
// are control characters, which YAML does not allow in a file and yaml-cpp reads in its own way,
// nor a carriage return without a line feed after it.
bool yaml_is_tame(std::string_view text) {
    const bool printable = std::none_of(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
               c == '\x7f';
    });
    // yaml-cpp keeps a carriage return that no line feed follows as part of a value.
    for (std::size_t cr = text.find('\r'); cr != std::string_view::npos;
         cr = text.find('\r', cr + 1)) {
        if (cr + 1 == text.size() || text[cr + 1] != '\n')
            return false;
    }
    return printable && text.size() <= 4096 && std::count_if(text.begin(), text.end(), [](char c) {
                                                   return c == '[' || c == '{' || c == '-' ||
                                                          c == '?' || c == ':';
                                               }) <= 64;
}

std::optional<YAML::Node> load_yaml(const std::string& text) {
    try {
        return YAML::Load(text);
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

// Keys that can be looked up again by their text: plain, distinct, not null.
bool has_distinct_scalar_keys(const YAML::Node& map) {
    std::set<std::string> seen;
    for (const auto& item : map) {
        if (!item.first.IsScalar() || item.first.IsNull() ||
            !seen.insert(item.first.Scalar()).second)
            return false;
    }
    return true;
}

// The first text is a mapping we promise to edit: keys as above, and "providers" (when there)
// empty or a mapping with such keys too.
bool is_editable_mapping(const YAML::Node& root) {
    if (root.IsNull())
        return true;
    if (!root.IsMap() || !has_distinct_scalar_keys(root))
        return false;
    const YAML::Node providers = root["providers"];
    return !providers || providers.IsNull() ||
           (providers.IsMap() && has_distinct_scalar_keys(providers));
}

std::string dump(const YAML::Node& node) {
    YAML::Emitter out;
    out << node;
    return out.c_str();
}

std::size_t first_line_depth(std::string_view text) {
    while (!text.empty()) {
        const std::string_view line = vc::fuzz::take_line(text);
        const auto lead = line.find_first_not_of(' ');
        if (lead != std::string_view::npos && line[lead] != '#' && line[lead] != '\r')
            return lead;
    }
    return 0;
}

// yaml-cpp also takes a stray word after a mapping as a key of its own, where a conforming reader
// fails; a file whose every line of content holds a key's colon (one that white space or the line
// end follows) or a list item gives it no such word.
bool lines_are_entries(std::string_view text) {
    while (!text.empty()) {
        std::string_view line = vc::fuzz::take_line(text);
        const auto lead = line.find_first_not_of(" \t\r");
        if (lead == std::string_view::npos || line[lead] == '#')
            continue;
        // Without its comment: a "#" after white space begins one.
        for (std::size_t h = line.find('#'); h != std::string_view::npos;
             h = line.find('#', h + 1)) {
            if (line[h - 1] == ' ' || line[h - 1] == '\t') {
                line = line.substr(0, h);
                break;
            }
        }
        bool key = false;
        for (std::size_t c = line.find(':'); c != std::string_view::npos && !key;
             c = line.find(':', c + 1)) {
            key = c + 1 == line.size() || line[c + 1] == ' ' || line[c + 1] == '\t' ||
                  line[c + 1] == '\r';
        }
        // Anchors, tags, aliases, block scalars and complex keys standing first on a line are
        // outside what the edit reads (a line holding only "&name:" under "providers:" is taken
        // for an entry).
        if (std::string_view("&!*|>?").find(line[lead]) != std::string_view::npos)
            return false;
        // The edit takes "providers:#..." for the key with a comment, as the spelling with a
        // space is; YAML reads it as another key.
        if (line.starts_with("providers:#"))
            return false;
        if (!key && !line.substr(lead).starts_with("- "))
            return false;
    }
    return true;
}

bool takes_a_top_level_key(const std::string& text) {
    std::string probe = text;
    if (!probe.empty() && !probe.ends_with('\n'))
        probe += '\n';
    probe += std::string(first_line_depth(text), ' ') + "vc_fuzz_probe: 1\n";
    const auto loaded = load_yaml(probe);
    if (!loaded || !loaded->IsMap())
        return false;
    const YAML::Node& root = *loaded;
    const YAML::Node value = root["vc_fuzz_probe"];
    return value && value.IsScalar() && value.Scalar() == "1";
}

void check_yaml(const std::string& before, const std::string& after) {
    const auto loaded_old = load_yaml(before);
    if (!loaded_old || !is_editable_mapping(*loaded_old) || !lines_are_entries(before) ||
        !takes_a_top_level_key(before))
        return;
    const auto loaded_new = load_yaml(after);
    FUZZ_CHECK(loaded_new.has_value());
    // Looked up through const nodes only: a missing key then reads as undefined.
    const YAML::Node& old_root = *loaded_old;
    const YAML::Node& new_root = *loaded_new;
    FUZZ_CHECK(new_root.IsMap());
    const YAML::Node providers = new_root["providers"];
    FUZZ_CHECK(providers && providers.IsMap());
    const YAML::Node entry = providers["velmora"];
    FUZZ_CHECK(entry && entry.IsMap() && entry.size() == 3);
    for (const auto& [key, value] : {std::pair{"base_url", std::string(URL) + "/v1"},
                                     std::pair{"key_env", std::string("VELMORA_CONNECT_TOKEN")},
                                     std::pair{"api_mode", std::string("chat_completions")}}) {
        FUZZ_CHECK(entry[key] && entry[key].IsScalar() && entry[key].Scalar() == value);
    }
    if (old_root.IsNull())
        return;
    for (const auto& item : old_root) {
        const std::string key = item.first.Scalar();
        if (key == "providers")
            continue;
        const YAML::Node now = new_root[key];
        FUZZ_CHECK(now && dump(now) == dump(item.second));
    }
    const YAML::Node old_providers = old_root["providers"];
    if (old_providers && old_providers.IsMap()) {
        FUZZ_CHECK(providers.size() == old_providers.size() + (old_providers["velmora"] ? 0 : 1));
        for (const auto& item : old_providers) {
            if (item.first.Scalar() == "velmora")
                continue;
            const YAML::Node now = providers[item.first.Scalar()];
            FUZZ_CHECK(now && dump(now) == dump(item.second));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path home = scratch_home();
    const vc::Paths paths{home, std::nullopt, std::nullopt};
    const fs::path dir = vc::hermes_default_home(home);
    const fs::path config = dir / "config.yaml";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string before(vc::fuzz::as_text(data, size));
    {
        std::ofstream out(config, std::ios::binary);
        out << before;
    }

    const vc::HermesAdapter hermes;
    auto first = hermes.prepare(paths, URL);
    if (!first) {
        FUZZ_CHECK(read_all(config) == before);
        FUZZ_CHECK(entries_in(dir) == 1);  // no backup either
        return 0;
    }
    const std::string after = read_all(config);
    FUZZ_CHECK(vc::has_marked_block(after));
    FUZZ_CHECK(hermes.prepare(paths, URL).has_value());
    FUZZ_CHECK(read_all(config) == after);

    if (!vc::has_marked_block(before) && vc::is_valid_utf8(before) && yaml_is_tame(before))
        check_yaml(before, after);
    if (!vc::has_marked_block(before)) {
        FUZZ_CHECK(vc::remove_block_from_file(config).has_value());
        FUZZ_CHECK(read_all(config) == before);
    }
    return 0;
}
