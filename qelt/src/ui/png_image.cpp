/*
 * Builds a PNG file in memory: the signature, then three chunks that put_chunk frames with length
 * and checksum. encode_png lays the pixels out row by row and compresses them with zlib into the
 * one data chunk. An empty string reports failure, whether the size did not fit or zlib refused.
 */
#include "ui/png_image.hpp"

#include <zlib.h>

#include <array>
#include <vector>

namespace quorvane::ui {

namespace {

// Most significant byte first, as PNG stores its integers: 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_chunk(std::string& out, const char (&type)[5], std::string_view data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers type and data but not the length, so it starts after the length.
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
    put_u32(out, static_cast<std::uint32_t>(::crc32(0L, bytes, static_cast<uInt>(out.size() - start))));
}

}  // namespace

std::string encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    // Widened before multiplying, so a large width does not wrap at 32 bits.
    const std::size_t row = std::size_t(width) * 4;
    if (width == 0 || height == 0 || rgba.size() != row * height) return {};
    std::vector<std::uint8_t> raw;
    raw.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type "none"
        raw.insert(raw.end(), rgba.begin() + static_cast<std::ptrdiff_t>(y * row),
                   rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
    }
    uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                    Z_DEFAULT_COMPRESSION) != Z_OK)
        return {};
    // The buffer had the worst-case size; compress2 has set packed_size to the bytes really
    // written.
    packed.resize(packed_size);

    std::string header;
    put_u32(header, width);
    put_u32(header, height);
    header += std::string{8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, adaptive filtering, no interlace
    std::string out = "\x89PNG\r\n\x1a\n";
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

}  // namespace quorvane::ui
