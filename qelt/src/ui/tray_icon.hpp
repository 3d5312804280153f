#pragma once

// The tray shows the product mark alone: tray hosts draw icons small on their own panel
// colour, where the application icon's coloured tile would hide the mark.

#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::ui {

// The white mark of the application icon (8-bit RGBA, not premultiplied, rows from the top)
// on a transparent background: every pixel white, its opacity how far the pixel stands from
// the tile's own colour towards white, so that the mark's smoothed edges stay smooth.
std::vector<std::uint8_t> tray_mark_from_icon(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height);

}  // namespace quorvane::ui
