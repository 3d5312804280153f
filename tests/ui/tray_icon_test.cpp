#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "ui/tray_icon.hpp"

namespace {

using quorvane::ui::tray_mark_from_icon;

// A 10 x 10 icon as the application's is drawn: a violet tile with transparent corners and a
// white mark, one mark pixel half-covered (its smoothed edge).
struct Icon {
    static constexpr std::uint32_t kSize = 10;
    std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(kSize * kSize * 4);
    void set(std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> px) {
        for (int i = 0; i < 4; ++i) rgba[(y * kSize + x) * 4 + i] = px[i];
    }
};

constexpr std::array<std::uint8_t, 4> kTile = {168, 85, 201, 255};
constexpr std::array<std::uint8_t, 4> kWhite = {255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kEdge = {212, 170, 228, 255};  // half white over the tile
constexpr std::array<std::uint8_t, 4> kClear = {0, 0, 0, 0};

TEST(TrayIcon, TheMarkStaysWhiteAndTheTileBecomesTransparent) {
    Icon icon;
    for (std::uint32_t y = 0; y < Icon::kSize; ++y)
        for (std::uint32_t x = 0; x < Icon::kSize; ++x) icon.set(x, y, kTile);
    icon.set(0, 0, kClear);
    icon.set(5, 5, kWhite);
    icon.set(6, 5, kEdge);
    const auto out = tray_mark_from_icon(icon.rgba, Icon::kSize, Icon::kSize);
    ASSERT_EQ(out.size(), icon.rgba.size());
    auto alpha = [&](std::uint32_t x, std::uint32_t y) { return int(out[(y * Icon::kSize + x) * 4 + 3]); };
    for (std::size_t i = 0; i < out.size(); i += 4) {
        EXPECT_EQ(out[i], 255);
        EXPECT_EQ(out[i + 1], 255);
        EXPECT_EQ(out[i + 2], 255);
    }
    EXPECT_EQ(alpha(5, 5), 255);  // the mark
    EXPECT_NEAR(alpha(6, 5), 128, 4);  // its edge, half drawn
    EXPECT_EQ(alpha(0, 0), 0);   // the rounded corner
    EXPECT_EQ(alpha(2, 8), 0);   // the tile
}

// The drawn mark is off-white after smoothing: its lightest pixel is the mark, fully opaque.
TEST(TrayIcon, AnOffWhiteMarkIsDrawnFullyOpaque) {
    Icon icon;
    for (std::uint32_t y = 0; y < Icon::kSize; ++y)
        for (std::uint32_t x = 0; x < Icon::kSize; ++x) icon.set(x, y, kTile);
    icon.set(4, 4, {246, 246, 244, 255});
    const auto out = tray_mark_from_icon(icon.rgba, Icon::kSize, Icon::kSize);
    EXPECT_EQ(out[(4 * Icon::kSize + 4) * 4 + 3], 255);
    EXPECT_EQ(out[(8 * Icon::kSize + 8) * 4 + 3], 0);
}

TEST(TrayIcon, AnIconTooSmallForItsSizeGivesNothing) {
    const std::vector<std::uint8_t> short_icon(10 * 10 * 4 - 1, 255);
    EXPECT_TRUE(tray_mark_from_icon(short_icon, 10, 10).empty());
    EXPECT_TRUE(tray_mark_from_icon({}, 0, 0).empty());
}

}  // namespace
