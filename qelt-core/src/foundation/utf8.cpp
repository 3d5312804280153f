/*
 * Checks, trims and repairs UTF-8 text. The public functions share one strict decoder, which reads
 * a single sequence at a given offset and yields its code point and length, or nothing when the
 * bytes are malformed. They differ in what a malformed sequence means: validation fails, trimming
 * stops there, and the lossy copy writes a replacement character and moves on by one byte.
 */
#include "foundation/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace qelt_core {
namespace {

struct Decoded {
    char32_t code;
    std::size_t length;
};

// Decodes the sequence that starts at `at`; none when it is not well-formed.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // Needs at < text.size(), since the lead byte is read unchecked; the callers' loops see to
    // that.
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length;
    char32_t code;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Tested before the loop, so a sequence cut off by the end of the text is not read past it.
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return Decoded{code, length};
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    // The texts checked are mostly ASCII (JSON, event streams): eight bytes are passed at a
    // time while none has its high bit set, and only the rest is decoded.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    for (std::size_t at = 0; at < text.size();) {
        if (text.size() - at >= sizeof(std::uint64_t)) {
            std::uint64_t word;
            // Copied rather than cast, because `at` need not be aligned to eight bytes.
            std::memcpy(&word, text.data() + at, sizeof word);
            if ((word & kHighBits) == 0) {
                at += sizeof word;
                continue;
            }
        }
        const auto decoded = decode_at(text, at);
        if (!decoded) return false;
        at += decoded->length;
    }
    return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Leading side: decode forwards.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decode_at(text, begin);
        if (!decoded || !is_white_space(decoded->code)) break;
        begin += decoded->length;
    }
    // Trailing side: step back to the start of each sequence.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const auto decoded = decode_at(text, start);
        // The sequence must end exactly at `end`. For the bytes 20 80 the step back lands on the
        // space, whose length of 1 stops short of the stray 80, so nothing is trimmed.
        if (!decoded || start + decoded->length != end || !is_white_space(decoded->code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (auto decoded = decode_at(bytes, at)) {
            out.append(bytes.substr(at, decoded->length));
            at += decoded->length;
        } else {
            // Skipping one byte only keeps what follows: E2 82 41 gives two replacements and then
            // "A".
            out += "\xEF\xBF\xBD";
            ++at;
        }
    }
    return out;
}

}  // namespace qelt_core
