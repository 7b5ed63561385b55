/*
 * Serves the embedded page files: finds them by exact path, inflates their Brotli data into a
 * buffer of the recorded size, and names a media type by extension. The table, the script hashes
 * and the policy are passed straight through from the generated data.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vc {

namespace {

// Matched by case-sensitive suffix, so "/logo.PNG" gets the default type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> MIME_TYPES = {{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
}};

}  // namespace

std::span<const Asset> asset_table() {
    return {assets_data::FILES, assets_data::FILE_COUNT};
}

const Asset* find_asset(std::string_view path) {
    const auto table = asset_table();
    // A linear search comparing whole paths; "app.js" without its leading "/" finds nothing.
    const auto it = std::ranges::find(table, path, &Asset::path);
    return it == table.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> decompress_asset(const Asset& asset) {
    // The buffer holds exactly the recorded size: data decoding to more does not return success,
    // data decoding to less fails the size check, and both are reported as damage.
    std::string out(asset.size, '\0');
    std::size_t size = out.size();
    const auto result = BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &size,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
        return std::unexpected(std::string("damaged embedded file ") + std::string(asset.path));
    return out;
}

std::string_view asset_mime_type(std::string_view path) {
    for (const auto& [ext, type] : MIME_TYPES) {
        if (path.ends_with(ext))
            return type;
    }
    return "application/octet-stream";
}

std::span<const assets_data::ScriptHash> script_hashes() {
    return {assets_data::SCRIPT_HASHES, assets_data::SCRIPT_HASH_COUNT};
}

std::string_view page_policy() {
    return assets_data::PAGE_POLICY;
}

}  // namespace vc
