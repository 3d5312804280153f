#include "ui/tray_icon.hpp"

#include <algorithm>

namespace quorvane::ui {

std::vector<std::uint8_t> tray_mark_from_icon(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height) {
    const std::size_t pixels = std::size_t(width) * height;
    if (width == 0 || height == 0 || rgba.size() < pixels * 4) return {};
    // The tile's colour where no mark is drawn: on the middle column, a tenth of the way down.
    const std::size_t probe = (std::size_t(height / 10) * width + width / 2) * 4;
    auto darkest_channel = [&](std::size_t i) { return int(std::min({rgba[i], rgba[i + 1], rgba[i + 2]})); };
    const int tile = darkest_channel(probe);
    // The mark's own colour is the lightest the icon holds (an off-white counts as white).
    int mark = tile;
    for (std::size_t i = 0; i < pixels * 4; i += 4)
        if (rgba[i + 3] > 0) mark = std::max(mark, darkest_channel(i));
    std::vector<std::uint8_t> out(pixels * 4, 255);
    for (std::size_t i = 0; i < pixels * 4; i += 4) {
        const int whiteness = mark <= tile ? 0 : std::clamp((darkest_channel(i) - tile) * 255 / (mark - tile), 0, 255);
        out[i + 3] = static_cast<std::uint8_t>(whiteness * rgba[i + 3] / 255);
    }
    return out;
}

}  // namespace quorvane::ui
