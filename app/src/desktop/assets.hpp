#pragma once
// The page files compiled into the program: looked up by path, decompressed on request.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets_data.hpp"

namespace vc {

using Asset = assets_data::EmbeddedFile;

// Every embedded file, sorted by path.
std::span<const Asset> asset_table();

// The file at `path` ("/app.js"); none for any other path.
const Asset* find_asset(std::string_view path);

// The file's bytes as the page gets them; an error only for damaged compressed data.
std::expected<std::string, std::string> decompress_asset(const Asset& asset);

// The media type a response carries for `path`, by its extension.
std::string_view asset_mime_type(std::string_view path);

// The policy's source expressions of the page's scripts, one per script file.
std::span<const assets_data::ScriptHash> script_hashes();

// The content security policy sent with every page file, the scripts' hashes included.
std::string_view page_policy();

}  // namespace vc
