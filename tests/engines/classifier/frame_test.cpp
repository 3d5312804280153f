/*
 * Feeds decode_frame small hand-built camera buffers and compares the RGB bytes or the error text
 * that comes back. The reference and refusal tests are tables whose rows carry their own format,
 * size and expected result, so a new case is a new row. The chroma and JPEG tests build their
 * input step by step, the JPEG one with the stb writer, which is compiled into this file with
 * internal linkage.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "engines/classifier/frame.hpp"

namespace {

using namespace qelt_core::engines::classifier;
using Bytes = std::vector<std::uint8_t>;

// A four-byte YUYV group covers two pixels, so a 640 × 480 frame takes vga / 2 = 153600 groups, or
// 614400 bytes.
Bytes repeat(const Bytes& group, std::size_t times) {
    Bytes out;
    out.reserve(group.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), group.begin(), group.end());
    return out;
}

TEST(ClassifierFrames, ReferencePixels) {
    struct Case {
        const char* name;
        PixelFormat format;
        std::uint32_t width, height;
        Bytes bytes;
        Bytes first_pixels;  // the leading RGB bytes expected
        std::size_t size;
    };
    const std::size_t vga = 640 * 480;
    // Studio range runs from Y 16 for black to 235 for white, with U and V neutral at 128. The
    // grey row's Y 126 becomes (126 - 16) * 255 / 219, which rounds to 128.
    const Case cases[] = {
        {"YUYV black", PixelFormat::Yuyv, 640, 480, repeat({16, 128, 16, 128}, vga / 2), {0, 0, 0, 0, 0, 0}, vga * 3},
        {"YUYV white", PixelFormat::Yuyv, 640, 480, repeat({235, 128, 235, 128}, vga / 2), {255, 255, 255}, vga * 3},
        // Red in BT.601 studio range: Y 81, U 90, V 240.
        {"YUYV red", PixelFormat::Yuyv, 2, 1, {81, 90, 81, 240}, {255, 0, 0, 255, 0, 0}, 6},
        {"NV12 grey", PixelFormat::Nv12, 4, 2, Bytes{126, 126, 126, 126, 126, 126, 126, 126, 128, 128, 128, 128},
         {128, 128, 128}, 24},
        {"RAWRGB", PixelFormat::RawRgb, 1, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 6},
        {"RAWBGR", PixelFormat::RawBgr, 1, 2, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}, 6},
    };
    for (const Case& c : cases) {
        auto frame = decode_frame(c.format, c.bytes, c.width, c.height);
        ASSERT_TRUE(frame) << c.name << ": " << frame.error().text();
        EXPECT_EQ(frame->pixels.size(), c.size) << c.name;
        EXPECT_EQ(Bytes(frame->pixels.begin(), frame->pixels.begin() + std::ptrdiff_t(c.first_pixels.size())),
                  c.first_pixels)
            << c.name;
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
    }
}

// NV12 pairs one U, V couple with each 2 × 2 block: the second block row uses the second pair row.
TEST(ClassifierFrames, Nv12BlocksTakeTheirOwnChroma) {
    Bytes bytes(4 * 4, 81);  // Y plane
    // Two pair rows of two U, V pairs: red on the diagonal blocks, neutral on the others. A
    // decoder that read the first pair row twice would give red at (0, 2) and grey at (3, 3), and
    // the last two checks below would fail.
    const Bytes chroma = {90, 240, 128, 128, 128, 128, 90, 240};
    bytes.insert(bytes.end(), chroma.begin(), chroma.end());
    auto frame = decode_frame(PixelFormat::Nv12, bytes, 4, 4);
    ASSERT_TRUE(frame);
    const auto pixel = [&](std::size_t x, std::size_t y) {
        const std::size_t i = (y * 4 + x) * 3;
        return Bytes{frame->pixels[i], frame->pixels[i + 1], frame->pixels[i + 2]};
    };
    EXPECT_EQ(pixel(0, 0), (Bytes{255, 0, 0}));
    EXPECT_EQ(pixel(1, 1), (Bytes{255, 0, 0}));
    EXPECT_EQ(pixel(2, 0), pixel(0, 2));  // grey blocks
    EXPECT_EQ(pixel(3, 3), (Bytes{255, 0, 0}));
}

TEST(ClassifierFrames, RefusedFrames) {
    struct Case {
        PixelFormat format;
        std::uint32_t width, height;
        std::size_t size;
        const char* error;
    };
    // A full YUYV frame is 614400 bytes: 614402 breaks the four-byte groups, while 614396 keeps
    // them but falls short, and the two give different errors. The odd NV12 sizes match their byte
    // counts, so the odd side itself is what gets refused.
    const Case cases[] = {
        {PixelFormat::Yuyv, 640, 480, 614402, "decode camera frame: bad input buffer size"},
        {PixelFormat::Yuyv, 640, 480, 614396, "decode camera frame: Failed to create buffer"},
        {PixelFormat::Nv12, 641, 480, 641 * 480 * 3 / 2, "decode camera frame: bad resolution"},
        {PixelFormat::Nv12, 640, 481, 640 * 481 * 3 / 2, "decode camera frame: bad resolution"},
        {PixelFormat::Nv12, 640, 480, 460801, "decode camera frame: bad input buffer size"},
        {PixelFormat::RawRgb, 2, 2, 11, "decode camera frame: Failed to create buffer"},
        {PixelFormat::Mjpeg, 2, 2, 100, nullptr},
    };
    for (const Case& c : cases) {
        auto frame = decode_frame(c.format, Bytes(c.size, 7), c.width, c.height);
        ASSERT_FALSE(frame) << c.size;
        if (c.error) EXPECT_EQ(frame.error().text(), c.error);
        else EXPECT_TRUE(frame.error().text().starts_with("decode camera frame: ")) << frame.error().text();
    }
    EXPECT_TRUE(decode_frame(PixelFormat::Nv12, Bytes(460800, 16), 640, 480));
}

// The stb writer hands over the JPEG in pieces, so each call must append; context is the vector
// given to stbi_write_jpg_to_func.
void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<Bytes*>(context);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

TEST(ClassifierFrames, MjpegDecodesToRgb) {
    const std::uint32_t w = 32, h = 16;
    Bytes rgb(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        // Three values far apart, so that swapped channels miss the tolerance of 3 below.
        rgb[i] = 200;
        rgb[i + 1] = 40;
        rgb[i + 2] = 90;
    }
    Bytes jpeg;
    ASSERT_TRUE(stbi_write_jpg_to_func(append_bytes, &jpeg, int(w), int(h), 3, rgb.data(), 100));
    auto frame = decode_frame(PixelFormat::Mjpeg, jpeg, w, h);
    ASSERT_TRUE(frame) << frame.error().text();
    ASSERT_EQ(frame->pixels.size(), rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        ASSERT_LE(std::abs(int(frame->pixels[i]) - int(rgb[i])), 3) << "byte " << i;
    }
    // A JPEG smaller than the size the camera reported cannot fill the frame.
    auto short_frame = decode_frame(PixelFormat::Mjpeg, jpeg, w, h * 2);
    // At 32 × 32 the frame would need 3072 bytes, and the JPEG yields 1536.
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error().text(), "decode camera frame: Failed to create buffer");
}

}  // namespace
