// Build step: writes the C++ source that embeds the page and the window icon.
//
//   embed_assets OUT.cpp ICON.png UI_DIR POLICY FILE...
//
// Each FILE (a path relative to UI_DIR) is Brotli-compressed at the highest quality; each ".js"
// file also gets the SHA-256 source expression that the content security policy lists. POLICY
// holds the policy's fixed part (the page tests read the same file); the scripts' sources are
// appended to it. The icon PNG is decoded to raw 8-bit RGBA.

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        die(fmt::format("cannot read {} (the page's fonts and marks come from `make ui-assets`)",
                        p.string()));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> brotli(const std::string& bytes, BrotliEncoderMode mode) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               out.data()))
        die("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr))
        die("SHA-256 failed");
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                                  static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

// The one line of the policy file that is not a comment ("#") or blank.
std::string read_policy(const fs::path& p) {
    std::istringstream in(read_file(p));
    std::string policy;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with('#'))
            continue;
        if (!policy.empty())
            die(fmt::format("{} holds more than one policy line", p.string()));
        policy = line;
    }
    if (policy.empty() || policy.find_first_of("\"\\") != std::string::npos)
        die(fmt::format("{} holds no usable policy line", p.string()));
    return policy;
}

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

Icon decode_icon(const fs::path& png) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (loaded == nullptr) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        die(fmt::format("cannot decode {}: {}", png.string(), text));
    }
    GdkPixbuf* pix = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    if (gdk_pixbuf_get_bits_per_sample(pix) != 8 || gdk_pixbuf_get_n_channels(pix) != 4)
        die(fmt::format("{} is not 8-bit RGBA", png.string()));
    Icon icon;
    icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pix));
    icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pix));
    if (icon.width != 32 || icon.height != 32)
        die(fmt::format("{} is {}x{}, not 32x32", png.string(), icon.width, icon.height));
    const int stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* pixels = gdk_pixbuf_read_pixels(pix);
    for (std::uint32_t y = 0; y < icon.height; ++y) {
        const guchar* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        icon.rgba.insert(icon.rgba.end(), row, row + icon.width * 4);
    }
    g_object_unref(pix);
    return icon;
}

void write_bytes(std::ostringstream& out, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out << (i % 24 == 0 ? "\n    " : " ") << fmt::format("0x{:02x},", data[i]);
    }
    out << "\n";
}

BrotliEncoderMode mode_for(const std::string& rel) {
    if (rel.ends_with(".woff2") || rel.ends_with(".woff") || rel.ends_with(".ttf"))
        return BROTLI_MODE_FONT;
    return BROTLI_MODE_TEXT;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6)
        die("usage: embed_assets OUT.cpp ICON.png UI_DIR POLICY FILE...");
    const fs::path out_path = argv[1];
    const fs::path icon_path = argv[2];
    const fs::path ui_dir = argv[3];
    std::string policy = read_policy(argv[4]);
    std::vector<std::string> files(argv + 5, argv + argc);
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated by app/tools/embed_assets.cpp; do not edit.\n"
           "#include \"assets_data.hpp\"\n\n"
           "namespace vc::assets_data {\n\nnamespace {\n";

    struct Entry {
        std::string path;
        std::size_t brotli_size;
        std::size_t size;
    };
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string bytes = read_file(ui_dir / files[i]);
        const auto packed = brotli(bytes, mode_for(files[i]));
        out << fmt::format("\nconstexpr std::uint8_t FILE_{}[] = {{", i);
        write_bytes(out, packed.data(), packed.size());
        out << "};\n";
        entries.push_back({"/" + files[i], packed.size(), bytes.size()});
        if (files[i].ends_with(".js"))
            hashes.emplace_back("/" + files[i], sha256_source(bytes));
    }

    const Icon icon = decode_icon(icon_path);
    out << "\n}  // namespace\n\nconst EmbeddedFile FILES[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out << fmt::format("    {{\"{}\", FILE_{}, {}, {}}},\n", entries[i].path, i,
                           entries[i].brotli_size, entries[i].size);
    out << fmt::format("}};\nconst std::size_t FILE_COUNT = {};\n\n", entries.size());
    out << "const ScriptHash SCRIPT_HASHES[] = {\n";
    for (const auto& [path, source] : hashes)
        out << fmt::format("    {{\"{}\", \"{}\"}},\n", path, source);
    out << fmt::format("}};\nconst std::size_t SCRIPT_HASH_COUNT = {};\n\n", hashes.size());
    for (const auto& [path, source] : hashes)
        policy += " " + source;
    out << fmt::format("const std::string_view PAGE_POLICY = \"{}\";\n\n", policy);
    out << fmt::format(
        "const std::uint32_t ICON_WIDTH = {};\nconst std::uint32_t ICON_HEIGHT = {};\n", icon.width,
        icon.height);
    out << "const std::uint8_t ICON_RGBA[] = {";
    write_bytes(out, icon.rgba.data(), icon.rgba.size());
    out << fmt::format("}};\nconst std::size_t ICON_RGBA_SIZE = {};\n\n", icon.rgba.size());
    out << "}  // namespace vc::assets_data\n";

    const std::string text = out.str();
    std::error_code ec;
    const fs::path tmp = out_path.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f)
            die(fmt::format("cannot write {}", tmp.string()));
    }
    fs::rename(tmp, out_path, ec);
    if (ec)
        die(fmt::format("cannot rename {}: {}", tmp.string(), ec.message()));
    return 0;
}
