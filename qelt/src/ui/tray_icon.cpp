#include "ui/tray_icon.hpp"

#include <algorithm>

namespace quorvane::ui {

std::vector<std::uint8_t> tray_mark_from_icon(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height) {
    const std::size_t pixels = std::size_t(width) * height;
    if (width == 0 || height == 0 || rgba.size() < pixels * 4) return {};
    // The tile's colour where no mark is drawn: on the middle column, a tenth of the way down.
    const std::size_t probe = (std::size_t(height / 10) * width + width / 2) * 4;
    const int tile = std::min({rgba[probe], rgba[probe + 1], rgba[probe + 2]});
    std::vector<std::uint8_t> out(pixels * 4, 255);
    for (std::size_t i = 0; i < pixels * 4; i += 4) {
        const int darkest_channel = std::min({rgba[i], rgba[i + 1], rgba[i + 2]});
        const int whiteness = tile >= 255 ? 0 : std::clamp((darkest_channel - tile) * 255 / (255 - tile), 0, 255);
        out[i + 3] = static_cast<std::uint8_t>(whiteness * rgba[i + 3] / 255);
    }
    return out;
}

}  // namespace quorvane::ui
