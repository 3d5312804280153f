/*
 * Turns values into JSON text appended to a caller's string. Float texts start as the shortest
 * scientific form from std::to_chars and are laid out again as plain or scientific notation;
 * strings are scanned eight bytes at a time for bytes that need an escape. The Writer methods
 * share a depth count and one flag for whether the innermost open container is still empty, which
 * place commas and line breaks. key() or element() must come before each entry's value, since the
 * value methods write no separators.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qelt_core::json {

namespace {

// Scientific digits of a shortest round-trip text: "d.ddde±XX" split into digits and exponent.
void append_float_text(std::string& out, const char* sci, const char* sci_end, int plain_min, int plain_max) {
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    int n = 0;
    for (; p < sci_end && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exponent = 0;
    if (p < sci_end) {
        ++p;  // 'e'
        bool negative = *p == '-';
        ++p;
        for (; p < sci_end; ++p) exponent = exponent * 10 + (*p - '0');
        if (negative) exponent = -exponent;
    }
    // Examples: "1.5e+03" has the digits 15 and exponent 3, so four integer digits give "1500.0";
    // "1.25e+01" splits into "12.5"; "1e-05" puts four zeros after "0." for "0.00001".
    if (exponent >= plain_min && exponent <= plain_max) {
        if (exponent >= 0) {
            int int_digits = exponent + 1;
            if (n <= int_digits) {
                out.append(digits, n);
                out.append(int_digits - n, '0');
                out += ".0";
            } else {
                out.append(digits, int_digits);
                out += '.';
                out.append(digits + int_digits, n - int_digits);
            }
        } else {
            out += "0.";
            out.append(-exponent - 1, '0');
            out.append(digits, n);
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, n - 1);
    }
    // std::to_chars pads the exponent to two digits; writing the parsed number again drops the
    // padding, so "1.5e-07" becomes "1.5e-7".
    out += exponent < 0 ? "e-" : "e+";
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, exponent < 0 ? -exponent : exponent);
    out.append(buf, r.ptr);
}

// Bytes that a JSON string cannot hold as they are: control characters, '"' and '\\'.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

struct EscapeTable {
    bool escape[256];
    constexpr EscapeTable() : escape() {
        for (int c = 0; c < 256; ++c) escape[c] = needs_escape(static_cast<unsigned char>(c));
    }
};
constexpr EscapeTable kEscape;

// Eight bytes at once: true when one of them needs an escape (a control character, '"' or
// '\\'); non-ASCII bytes never do.
inline bool word_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    const std::uint64_t has_quote = (quote - ones) & ~quote;
    const std::uint64_t has_backslash = (backslash - ones) & ~backslash;
    // The ~w drops bytes from 0x80 up: 0xc3 - 0x20 = 0xa3 has its high bit set, but ~0xc3 clears
    // it. A borrow into the next byte can start only at a byte that matched, so the answer for the
    // whole word stays exact.
    const std::uint64_t has_control = (w - ones * 0x20) & ~w;
    return ((has_quote | has_backslash | has_control) & highs) != 0;
}

constexpr char kSpaces[] =
    "                                                                                ";

// The first byte from `p` on that needs an escape, or `end`: whole words of plain text first,
// then the few bytes up to the one that needs a look.
const char* skip_plain_text(const char* p, const char* end) {
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (word_needs_escape(w)) break;
        p += 8;
    }
    while (p < end && !kEscape.escape[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

}  // namespace

void append_f64_text(std::string& out, double v) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Exponent 15 is the last plain one: 1e15 gives "1000000000000000.0", 1e16 gives "1e+16".
    append_float_text(out, buf, r.ptr, -5, 15);
}

void append_f32_text(std::string& out, float v) {
    char buf[40];
    // The float overload finds the shortest digits for 32 bits: 0.1f gives "0.1", where widening
    // to double first would give "0.10000000149011612".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    append_float_text(out, buf, r.ptr, -6, 12);
}

void append_escaped(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    p = skip_plain_text(p, end);
    if (p == end) {
        // Nearly every string needs no escape: its quotes and bytes go in with one write.
        const std::size_t at = out.size();
        // Appends quotes for the whole literal, then overwrites the inner ones: two bytes of text
        // start as four quotes. An empty view skips the copy, as its data() may be null.
        out.append(s.size() + 2, '"');
        if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
        return;
    }
    out += '"';
    // Starts at the beginning, not at p, because the plain text before the first escape is not
    // written yet.
    const char* run = s.data();
    while (p < end) {
        p = skip_plain_text(p, end);
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p);
        out.append(run, p);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                // Only control characters without a short form get here, so the first two hex
                // digits are zero: 0x1f ends as "001f".
                char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(esc, 6);
            }
        }
        run = ++p;
    }
    out.append(run, end);
    out += '"';
}

void Writer::u64(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
    if (!std::isfinite(v)) {
        null();
        return;
    }
    append_f64_text(out_, v);
}

void Writer::f32(float v) {
    if (!std::isfinite(v)) {
        null();
        return;
    }
    append_f32_text(out_, v);
}

void Writer::string(std::string_view s) { append_escaped(out_, s); }

void Writer::next_entry() {
    if (indented_) {
        out_ += empty_ ? "\n" : ",\n";
        int spaces = depth_ * 2;
        // Blanks are taken from kSpaces at most 80 at a time: depth 50 needs 100, written as 80
        // and 20.
        while (spaces > 0) {
            int chunk = spaces < 80 ? spaces : 80;
            out_.append(kSpaces, chunk);
            spaces -= chunk;
        }
    } else if (!empty_) {
        out_ += ',';
    }
    empty_ = false;
}

void Writer::key(std::string_view k) {
    next_entry();
    append_escaped(out_, k);
    out_ += indented_ ? ": " : ":";
}

void Writer::element() { next_entry(); }

void Writer::close(char bracket) {
    --depth_;
    // An empty container closes on the line it was opened on, as "{}" or "[]".
    if (indented_ && !empty_) {
        out_ += '\n';
        int spaces = depth_ * 2;
        while (spaces > 0) {
            int chunk = spaces < 80 ? spaces : 80;
            out_.append(kSpaces, chunk);
            spaces -= chunk;
        }
    }
    out_ += bracket;
    // The parent now holds at least this container. Without the reset, the entry after an empty
    // one, as in [{},1], would lose its comma.
    empty_ = false;
}

}  // namespace qelt_core::json
