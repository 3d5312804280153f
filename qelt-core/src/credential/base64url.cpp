/*
 * Decodes base64url through a 256-entry table built at compile time, gathering six bits per
 * character and emitting a byte whenever eight are ready. Empty text gives an empty string, not a
 * failure.
 */
#include "credential/base64url.hpp"

#include <array>
#include <cstdint>

namespace qelt_core::credential {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> table{};
    // -1 marks characters outside the alphabet, since 0 is the value of 'A'.
    for (auto& entry : table) entry = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
    // One character over a multiple of four carries only 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        // The cast keeps bytes above 127 from becoming a negative index.
        const std::int8_t value = kTable[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        // Old bits fall off the top of the unsigned buffer; at most 12 are still needed.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Bits left over must be zero padding of the last character.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace qelt_core::credential
