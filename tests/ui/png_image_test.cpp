/*
 * Encodes small RGBA pictures and takes the resulting file apart by its byte layout: read_chunks
 * splits it and checks each CRC, then zlib unpacks the pixel rows for comparison with the input.
 * No PNG decoder is involved, so the checks name the exact bytes expected. The second test feeds
 * buffers that cannot make a picture and expects an empty result.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ui/png_image.hpp"

namespace {

using quorvane::ui::encode_png;

std::uint32_t be32(const std::string& s, std::size_t at) {
    // Each char passes through uint8_t first: where char is signed, a byte of 0x80 or more would
    // otherwise set the upper bits too.
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

struct Chunk {
    std::string type;
    std::string data;
};

// The chunks of a file as a reader takes them, each checked against its CRC.
std::vector<Chunk> read_chunks(const std::string& file) {
    std::vector<Chunk> out;
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = be32(file, at);
        Chunk chunk{file.substr(at + 4, 4), file.substr(at + 8, length)};
        const auto* typed = reinterpret_cast<const Bytef*>(file.data() + at + 4);
        // The CRC covers type and data but not the length field, hence length + 4 bytes from the
        // type on.
        EXPECT_EQ(be32(file, at + 8 + length), std::uint32_t(::crc32(0L, typed, length + 4))) << chunk.type;
        out.push_back(std::move(chunk));
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size());
    return out;
}

// Desktops read the icon files with their own PNG readers: a picture must come back
// pixel for pixel, its transparency kept.
TEST(PngImage, APictureReadsBackExactlyWithItsTransparency) {
    const std::vector<std::uint8_t> rgba = {
        255, 255, 255, 255, 255, 255, 255, 0, 10,  20, 30,  128,  // row 0
        0,   0,   0,   0,   1,   2,   3,   4, 250, 0,  250, 255,  // row 1
    };
    const std::string file = encode_png(rgba, 3, 2);
    ASSERT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const auto chunks = read_chunks(file);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(be32(chunks[0].data, 0), 3u);
    EXPECT_EQ(be32(chunks[0].data, 4), 2u);
    EXPECT_EQ(chunks[0].data.substr(8), std::string({8, 6, 0, 0, 0}));  // 8-bit RGBA
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());

    // Two rows of one filter byte and 12 pixel bytes make 26; the 16 spare bytes let an overlong
    // result show up in size.
    std::vector<std::uint8_t> raw(2 * (1 + 3 * 4) + 16);
    uLongf size = raw.size();
    ASSERT_EQ(
        ::uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(chunks[1].data.data()), chunks[1].data.size()),
        Z_OK);
    ASSERT_EQ(size, 2u * (1 + 3 * 4));
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(raw[row * 13], 0);  // no filter
        EXPECT_TRUE(std::equal(rgba.begin() + row * 12, rgba.begin() + (row + 1) * 12, raw.begin() + row * 13 + 1));
    }
}

TEST(PngImage, PixelsThatDoNotFillTheSizeGiveNoFile) {
    // A 2 x 2 picture needs 16 bytes and gets 12.
    EXPECT_TRUE(encode_png(std::vector<std::uint8_t>(4 * 3), 2, 2).empty());
    // Here the byte count does match, 0 for 0 x 0, and still no file comes out.
    EXPECT_TRUE(encode_png({}, 0, 0).empty());
}

}  // namespace
