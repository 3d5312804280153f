#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvane::app_context {

// Decodes one complete Brotli stream. Nothing for a corrupt or truncated stream, or one with
// bytes after its end.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace quorvane::app_context
