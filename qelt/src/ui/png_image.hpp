#pragma once

// The PNG file of an 8-bit RGBA picture, for the icon files that desktops read by path,
// written without an image library so that writing them maps none into the agent.

#include <cstdint>
#include <span>
#include <string>

namespace quorvane::ui {

// The whole file: one IDAT of every row filtered with "none", deflated at the default level.
// Empty when the pixels do not fill `width` × `height`.
std::string encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace quorvane::ui
