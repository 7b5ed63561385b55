#pragma once
// The page files and the window icon as the build embeds them (app/tools/embed_assets.cpp
// writes the definitions); read through assets.hpp.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vc::assets_data {

struct EmbeddedFile {
    std::string_view path;  // from the page's directory, with a leading "/"
    const std::uint8_t* brotli;
    std::size_t brotli_size;
    std::size_t size;  // once decompressed
};

// One per script file: its path and "'sha256-<Base64 of the digest>'".
struct ScriptHash {
    std::string_view path;
    std::string_view source;
};

extern const EmbeddedFile FILES[];
extern const std::size_t FILE_COUNT;
extern const ScriptHash SCRIPT_HASHES[];
extern const std::size_t SCRIPT_HASH_COUNT;
// The content security policy of every page file: the fixed part from ui/policy.csp, then the
// script hashes.
extern const std::string_view PAGE_POLICY;

// The default window icon, decoded from app/icons/32x32.png: 8-bit RGBA, row by row.
extern const std::uint32_t ICON_WIDTH;
extern const std::uint32_t ICON_HEIGHT;
extern const std::uint8_t ICON_RGBA[];
extern const std::size_t ICON_RGBA_SIZE;

}  // namespace vc::assets_data
