// Build tool: turns the web build's output folder into data linked into the desktop edition.
//
//   qelt-embed-web-assets <dist dir> <icon png> <out dir>
//
// Writes into <out dir>:
//   web_assets.bin        every file's Brotli stream, one after another
//   window_icon.rgba      the 512 x 512 icon decoded to RGBA rows, top row first
//   embedded_blobs.S      the two files above as read-only symbols
//   web_assets_table.cpp  the path table (perfect-hash slots), the script hashes and the icon size
// Files are rewritten only when their contents change, so an unchanged page set rebuilds nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "app_context/asset_slot.hpp"
#include "crypto/sha256.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;
    std::string stored;
    std::size_t offset = 0;
    std::size_t plain_size = 0;
};

std::optional<std::string> read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_if_changed(const fs::path& file, const std::string& bytes) {
    if (auto old = read_all(file); old && *old == bytes) return true;
    fs::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    return !ec;
}

std::optional<std::string> brotli(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The content-security-policy source of a script: "'sha256-<base64 digest>'".
std::string policy_source(const std::string& bytes) {
    qelt_core::crypto::Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    std::string hex = sha.finish_hex();
    std::string digest;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return "'sha256-" + base64(digest) + "'";
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A seed under which every path has a slot of its own.
std::optional<std::uint32_t> find_seed(const std::vector<Entry>& entries, std::size_t slots) {
    for (std::uint32_t seed = 0; seed < 1'000'000; ++seed) {
        std::vector<bool> used(slots, false);
        bool clash = false;
        for (const auto& e : entries) {
            auto s = quorvane::app_context::asset_slot(e.path, seed, slots);
            if (used[s]) {
                clash = true;
                break;
            }
            used[s] = true;
        }
        if (!clash) return seed;
    }
    return std::nullopt;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "qelt-embed-web-assets: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: qelt-embed-web-assets <dist dir> <icon png> <out dir>");
    const fs::path dist = argv[1];
    const fs::path icon = argv[2];
    const fs::path out = argv[3];
    std::error_code ec;
    fs::create_directories(out, ec);

    std::vector<Entry> entries;
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        entries.push_back({"/" + fs::relative(it->path(), dist).generic_string(), {}, 0, 0});
    }
    if (ec) return fail("cannot list " + dist.string() + ": " + ec.message());
    if (entries.empty()) return fail(dist.string() + " holds no files");
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

    std::string blob;
    std::vector<std::string> script_hashes;
    std::size_t plain_total = 0;
    for (auto& e : entries) {
        auto plain = read_all(dist / e.path.substr(1));
        if (!plain) return fail("cannot read " + e.path);
        auto stored = brotli(*plain);
        if (!stored) return fail("cannot compress " + e.path);
        if (e.path.ends_with(".js")) script_hashes.push_back(policy_source(*plain));
        e.offset = blob.size();
        e.plain_size = plain->size();
        e.stored = std::move(*stored);
        blob += e.stored;
        plain_total += e.plain_size;
    }

    std::size_t slots = 1;
    while (slots < entries.size() * 2) slots *= 2;
    auto seed = find_seed(entries, slots);
    if (!seed) return fail("no perfect hash for the asset paths");
    std::vector<int> slot_of(slots, -1);
    for (std::size_t i = 0; i < entries.size(); ++i)
        slot_of[quorvane::app_context::asset_slot(entries[i].path, *seed, slots)] = static_cast<int>(i);

    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load(icon.c_str(), &width, &height, &channels, 4);
    if (!pixels) return fail("cannot decode " + icon.string());
    std::string rgba(reinterpret_cast<const char*>(pixels), static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(pixels);

    std::ostringstream table;
    table << "// Generated by qelt-embed-web-assets from the web build; do not edit.\n"
          << "#include \"app_context/embedded_table.hpp\"\n\n"
          << "extern \"C\" const unsigned char qelt_web_assets_blob[];\n"
          << "extern \"C\" const unsigned char qelt_window_icon_rgba[];\n\n"
          << "namespace quorvane::app_context::embedded {\n\n"
          << "constexpr StoredAsset kAssets[] = {\n";
    for (const auto& e : entries)
        table << "    {" << cpp_string(e.path) << ", " << e.offset << ", " << e.stored.size() << "},  // " << e.plain_size << " bytes plain\n";
    table << "};\n\nconstexpr int kSlots[] = {";
    for (std::size_t i = 0; i < slots; ++i) table << (i ? ", " : "") << slot_of[i];
    table << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) table << "    " << cpp_string(h) << ",\n";
    table << "};\n\n"
          << "const EmbeddedTable& table() {\n"
          << "    static const EmbeddedTable t{kAssets, kSlots, " << *seed << "u, kScriptHashes, qelt_web_assets_blob,\n"
          << "                                 qelt_window_icon_rgba, " << width << "u, " << height << "u};\n"
          << "    return t;\n}\n\n}  // namespace quorvane::app_context::embedded\n";

    // The blob's path is absolute, so the assembler finds it wherever it runs.
    std::ostringstream as;
    as << "/* Generated by qelt-embed-web-assets; do not edit. */\n"
       << "    .section .rodata\n"
       << "    .global qelt_web_assets_blob\n"
       << "    .type qelt_web_assets_blob, @object\n"
       << "    .balign 16\n"
       << "qelt_web_assets_blob:\n"
       << "    .incbin \"" << fs::absolute(out / "web_assets.bin").generic_string() << "\"\n"
       << "    .byte 0\n"
       << "    .global qelt_window_icon_rgba\n"
       << "    .type qelt_window_icon_rgba, @object\n"
       << "    .balign 16\n"
       << "qelt_window_icon_rgba:\n"
       << "    .incbin \"" << fs::absolute(out / "window_icon.rgba").generic_string() << "\"\n"
       << "    .section .note.GNU-stack,\"\",@progbits\n";

    if (!write_if_changed(out / "web_assets.bin", blob) || !write_if_changed(out / "window_icon.rgba", rgba) ||
        !write_if_changed(out / "embedded_blobs.S", as.str()) || !write_if_changed(out / "web_assets_table.cpp", table.str()))
        return fail("cannot write into " + out.string());

    std::printf("embedded %zu web files: %zu bytes stored for %zu bytes plain\n", entries.size(), blob.size(), plain_total);
    return 0;
}
