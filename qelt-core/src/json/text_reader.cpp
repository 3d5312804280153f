#include "json/text_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "json/value.hpp"
#include "json/value_access.hpp"

namespace qelt_core::json::detail {

namespace {

// Room for the entries of a few small containers before the stacks of open ones first grow:
// as many as a command's config holds, in a block small enough for the allocator's quickest
// path.
constexpr std::size_t kOpenEntriesReserved = 12;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at p (a byte >= 0x80), or 0 when it is not one.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    unsigned char c = p[0];
    auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// Eight string bytes at once (in memory order, the first in the lowest bits): the high bit of
// each byte that needs a look (a quote, a backslash, a control character or a non-ASCII
// byte). A byte above one that needs a look may be marked as well, never one below it, so
// the lowest mark is the first such byte.
static_assert(std::endian::native == std::endian::little, "words are read with their first byte lowest");
inline std::uint64_t bytes_needing_look(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    std::uint64_t quote = w ^ (ones * '"');
    std::uint64_t backslash = w ^ (ones * '\\');
    std::uint64_t has_quote = (quote - ones) & ~quote;
    std::uint64_t has_backslash = (backslash - ones) & ~backslash;
    std::uint64_t has_control = (w - ones * 0x20) & ~w;
    return (has_quote | has_backslash | has_control | w) & highs;
}

// The first eight bytes of a key as a number whose order is the keys' byte order (zeros past
// the end): most keys differ there, so that most comparisons need no call into memcmp.
// A short key is loaded as two fixed-size reads that overlap, not one copy of its length: that
// copy is a call, and reading its result back stalls on the bytes it stored one by one.
inline std::uint64_t key_prefix(std::string_view key) {
    const char* p = key.data();
    const std::size_t n = key.size();
    if (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return __builtin_bswap64(w);
    }
    if (n >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        return (std::uint64_t{__builtin_bswap32(head)} << 32) | (std::uint64_t{__builtin_bswap32(tail)} << (64 - 8 * n));
    }
    if (n >= 2) {
        std::uint16_t head;
        std::uint16_t tail;
        std::memcpy(&head, p, 2);
        std::memcpy(&tail, p + n - 2, 2);
        return (std::uint64_t{__builtin_bswap16(head)} << 48) | (std::uint64_t{__builtin_bswap16(tail)} << (64 - 8 * n));
    }
    return n == 1 ? std::uint64_t{static_cast<unsigned char>(p[0])} << 56 : 0;
}

// Byte order of two keys, given their prefixes: <0, 0 or >0.
inline int compare_keys(std::uint64_t pa, std::string_view a, std::uint64_t pb, std::string_view b) {
    if (pa != pb) return pa < pb ? -1 : 1;
    if (a.size() <= 8 && b.size() <= 8) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    return a.compare(b);
}

// Positions sorted by a strict order `less`, stable; a repeated key (`same`) keeps only its
// last position, as the last value given wins. Returns how many positions are kept.
template <typename Less, typename Same>
std::size_t sort_positions(std::size_t n, std::uint32_t* order, Less&& less, Same&& same) {
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    const auto position_less = [&](std::uint32_t a, std::uint32_t b) {
        if (less(a, b)) return true;
        return !less(b, a) && a < b;  // repeats keep the order they came in
    };
    if (n <= 32) {
        // Nearly every object is small: an insertion sort of positions, in place.
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint32_t item = order[i];
            std::size_t j = i;
            for (; j > 0 && position_less(item, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = item;
        }
    } else {
        std::sort(order, order + n, position_less);
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t at = order[k];
        if (kept > 0 && same(order[kept - 1], at)) {
            order[kept - 1] = at;
        } else {
            order[kept++] = at;
        }
    }
    return kept;
}

// The memo's shape for these keys (held in place, by their order words), when it holds one.
const KeyOrderMemo::Shape* find_shape(const KeyOrderMemo& memo, std::size_t n, const std::uint64_t* first,
                                      const std::uint64_t* second) {
    for (std::size_t s = 0; s < memo.used; ++s) {
        const KeyOrderMemo::Shape& shape = memo.shapes[s];
        if (shape.count != n) continue;
        std::size_t i = 0;
        while (i < n && shape.keys[i].first == first[i] && shape.keys[i].second == second[i]) ++i;
        if (i == n) return &shape;
    }
    return nullptr;
}

void remember_shape(KeyOrderMemo& memo, std::size_t n, const std::uint64_t* first, const std::uint64_t* second,
                    const std::uint32_t* order, std::size_t kept) {
    KeyOrderMemo::Shape& shape = memo.shapes[memo.next % KeyOrderMemo::kShapes];
    memo.next = static_cast<std::uint8_t>((memo.next + 1) % KeyOrderMemo::kShapes);
    if (memo.used < KeyOrderMemo::kShapes) ++memo.used;
    shape.count = n;
    shape.kept = kept;
    for (std::size_t i = 0; i < n; ++i) shape.keys[i] = {first[i], second[i]};
    std::copy_n(order, kept, shape.order);
}

// The positions of an object's keys in byte order of the keys; a repeated key keeps only its
// last position, as the last value given wins. Returns how many positions are kept. `first`
// and `second` are room for two words per key.
std::size_t key_order(std::span<const String> keys, std::uint32_t* order, std::uint64_t* first,
                      std::uint64_t* second, std::unique_ptr<KeyOrderMemo>& memo) {
    const std::size_t n = keys.size();
    bool in_place = true;
    for (std::size_t i = 0; i < n && in_place; ++i) in_place = keys[i].order_words(first[i], second[i]);
    if (!in_place) {
        // A key too long to be held in place: its first eight bytes, then the rest compared.
        for (std::size_t i = 0; i < n; ++i) first[i] = key_prefix(keys[i].view());
        const auto compare = [&](std::uint32_t a, std::uint32_t b) {
            return compare_keys(first[a], keys[a].view(), first[b], keys[b].view());
        };
        bool in_order = true;
        for (std::size_t i = 1; i < n && in_order; ++i) in_order = compare(i - 1, i) < 0;
        if (in_order) {
            for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
            return n;
        }
        return sort_positions(
            n, order, [&](std::uint32_t a, std::uint32_t b) { return compare(a, b) < 0; },
            [&](std::uint32_t a, std::uint32_t b) { return compare(a, b) == 0; });
    }
    // Every key is held in place, nearly always: two words per key order the keys exactly.
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        return first[a] != first[b] ? first[a] < first[b] : second[a] < second[b];
    };
    bool in_order = true;
    for (std::size_t i = 1; i < n && in_order; ++i) in_order = less(static_cast<std::uint32_t>(i - 1), static_cast<std::uint32_t>(i));
    if (in_order) {
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        return n;
    }
    const bool memoised = n >= KeyOrderMemo::kFewestKeys && n <= KeyOrderMemo::kKeys;
    if (memoised) {
        if (!memo) memo = std::make_unique_for_overwrite<KeyOrderMemo>();
        if (const KeyOrderMemo::Shape* shape = find_shape(*memo, n, first, second)) {
            std::copy_n(shape->order, shape->kept, order);
            return shape->kept;
        }
    }
    const std::size_t kept = sort_positions(n, order, less, [&](std::uint32_t a, std::uint32_t b) {
        return first[a] == first[b] && second[a] == second[b];
    });
    if (memoised) remember_shape(*memo, n, first, second, order, kept);
    return kept;
}

}  // namespace

std::string Number::describe() const {
    switch (kind) {
        case Kind::U64: return describe_u64(u);
        case Kind::I64: return describe_i64(i);
        case Kind::F64: return describe_f64(f);
    }
    return {};
}

bool TextReader::syntax_error(Syntax s) {
    failed_ = true;
    message_ = std::string(syntax_text(s));
    error_offset_ = p_ - begin_;
    return false;
}

bool TextReader::peek_syntax_error(Syntax s) {
    failed_ = true;
    message_ = std::string(syntax_text(s));
    error_offset_ = std::min(p_ - begin_ + 1, end_ - begin_);
    return false;
}

bool TextReader::data_error(std::string message) {
    failed_ = true;
    message_ = std::move(message);
    error_offset_ = -1;
    return false;
}

JsonError TextReader::take_error() {
    JsonError e;
    e.message = std::move(message_);
    if (error_offset_ < 0) return e;
    const char* at = begin_ + error_offset_;
    std::size_t line = 1;
    const char* line_start = begin_;
    // An empty text may come without any buffer at all: memchr must not see its null pointer.
    const char* first = at > begin_ ? static_cast<const char*>(std::memchr(begin_, '\n', at - begin_)) : nullptr;
    for (const char* q = first; q != nullptr;
         q = static_cast<const char*>(std::memchr(q + 1, '\n', at - (q + 1)))) {
        ++line;
        line_start = q + 1;
        if (line_start >= at) break;
    }
    e.line = line;
    e.column = static_cast<std::size_t>(at - line_start);
    return e;
}

bool TextReader::parse_ident(const char* rest) {
    for (; *rest; ++rest) {
        if (p_ >= end_) return syntax_error(Syntax::EofValue);
        char c = *p_++;
        if (c != *rest) return syntax_error(Syntax::ExpectedIdent);
    }
    return true;
}

bool TextReader::hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) {
        p_ = end_;
        return syntax_error(Syntax::EofString);
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(static_cast<unsigned char>(p_[i]));
        if (h < 0) {
            p_ += 4;
            return syntax_error(Syntax::InvalidEscape);
        }
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    out = v;
    return true;
}

bool TextReader::parse_unicode_escape() {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return syntax_error(Syntax::LoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(scratch_, n);
        return true;
    }
    if (p_ >= end_) return syntax_error(Syntax::EofString);
    if (*p_++ != '\\') return syntax_error(Syntax::UnexpectedEndOfHexEscape);
    if (p_ >= end_) return syntax_error(Syntax::EofString);
    if (*p_++ != 'u') return syntax_error(Syntax::UnexpectedEndOfHexEscape);
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_error(Syntax::LoneLeadingSurrogate);
    push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

bool TextReader::parse_escape() {
    if (p_ >= end_) return syntax_error(Syntax::EofString);
    char c = *p_++;
    switch (c) {
        case '"': scratch_ += '"'; return true;
        case '\\': scratch_ += '\\'; return true;
        case '/': scratch_ += '/'; return true;
        case 'b': scratch_ += '\b'; return true;
        case 'f': scratch_ += '\f'; return true;
        case 'n': scratch_ += '\n'; return true;
        case 'r': scratch_ += '\r'; return true;
        case 't': scratch_ += '\t'; return true;
        case 'u': return parse_unicode_escape();
        default: return syntax_error(Syntax::InvalidEscape);
    }
}

bool TextReader::parse_string(std::string_view& out) {
    // The cursor is kept in a local while the bytes are scanned, so that it lives in a
    // register rather than being stored at every step; p_ is set where the scan stops.
    const char* p = p_;
    const char* const end = end_;
    const char* run = p;
    bool copied = false;
    bool bad_utf8 = false;
    for (;;) {
        unsigned char c;
        for (;;) {
            if (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                const std::uint64_t look = bytes_needing_look(w);
                if (look == 0) {
                    p += 8;
                    continue;
                }
                p += static_cast<unsigned>(__builtin_ctzll(look)) / 8;
                c = static_cast<unsigned char>(*p);
                break;
            }
            while (p < end && kChars.plain[static_cast<unsigned char>(*p)]) ++p;
            if (p >= end) {
                p_ = p;
                return syntax_error(Syntax::EofString);
            }
            c = static_cast<unsigned char>(*p);
            break;
        }
        if (c == '"') {
            if (copied) {
                scratch_.append(run, p);
                out = scratch_;
            } else {
                out = std::string_view(run, static_cast<std::size_t>(p - run));
            }
            p_ = p + 1;
            // Bytes that are not UTF-8 are reported once the string is complete.
            if (bad_utf8) return syntax_error(Syntax::InvalidUnicode);
            return true;
        }
        if (c == '\\') {
            if (!copied) {
                scratch_.clear();
                copied = true;
            }
            scratch_.append(run, p);
            p_ = p + 1;
            if (!parse_escape()) return false;
            p = p_;
            run = p;
            continue;
        }
        if (c < 0x20) {
            p_ = p + 1;
            return syntax_error(Syntax::ControlCharacter);
        }
        std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
        if (n == 0) {
            bad_utf8 = true;
            n = 1;
        }
        p += n;
    }
}

namespace {

// The decimal exponent of the first significant digit of a number that from_chars found out of
// range, and whether it has one at all: too large is an error, too small is zero.
struct Magnitude {
    bool significant = false;
    long exponent = 0;
};

Magnitude decimal_magnitude(const char* q, const char* end) {
    if (*q == '-') ++q;
    long exp10 = 0;
    bool seen_significant = false;
    long int_digits = 0;
    long leading_fraction_zeros = 0;
    for (; q < end && is_digit(*q); ++q) {
        if (*q != '0') seen_significant = true;
        if (seen_significant) ++int_digits;
    }
    if (q < end && *q == '.') {
        for (++q; q < end && is_digit(*q); ++q) {
            if (!seen_significant) {
                if (*q == '0') {
                    ++leading_fraction_zeros;
                } else {
                    seen_significant = true;
                }
            }
        }
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool neg = false;
        if (*q == '+' || *q == '-') neg = *q++ == '-';
        for (; q < end && is_digit(*q); ++q) {
            if (exp10 < 100000) exp10 = exp10 * 10 + (*q - '0');
        }
        if (neg) exp10 = -exp10;
    }
    return {seen_significant, int_digits > 0 ? int_digits - 1 + exp10 : exp10 - leading_fraction_zeros - 1};
}

}  // namespace

namespace {

// Most numbers with a fraction have few digits and a small exponent: their significand and
// the power of ten are both exact doubles, so one multiplication or division, rounded once,
// gives the correctly rounded value without the general conversion. False for the others.
bool exact_short_float(const TextReader::FloatDigits& digits, bool negative, double& out) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (digits.count > 19 || digits.significand > (std::uint64_t{1} << 53)) return false;
    if (digits.exponent < -22 || digits.exponent > 22) return false;
    double d = static_cast<double>(digits.significand);
    d = digits.exponent < 0 ? d / kPowers[-digits.exponent] : d * kPowers[digits.exponent];
    out = negative ? -d : d;
    return true;
}

}  // namespace

bool TextReader::parse_float(const char* start, bool positive, const FloatDigits& digits, Number& out) {
    double d = 0;
    if (exact_short_float(digits, !positive, d)) {
        out.kind = Number::Kind::F64;
        out.f = d;
        return true;
    }
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
        const Magnitude magnitude = decimal_magnitude(start, p_);
        if (magnitude.significant && magnitude.exponent > 0) return syntax_error(Syntax::NumberOutOfRange);
        d = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || r.ptr != p_) {
        return syntax_error(Syntax::InvalidNumber);
    }
    out.kind = Number::Kind::F64;
    out.f = d;
    return true;
}

bool TextReader::integer_digits(std::uint64_t& significand, bool& overflow) {
    if (p_ >= end_) return syntax_error(Syntax::EofValue);
    char c = *p_++;
    if (c == '0') {
        if (p_ < end_ && is_digit(*p_)) return peek_syntax_error(Syntax::InvalidNumber);
        return true;
    }
    if (c < '1' || c > '9') return syntax_error(Syntax::InvalidNumber);
    significand = static_cast<std::uint64_t>(c - '0');
    while (p_ < end_ && is_digit(*p_)) {
        auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (!overflow) {
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
            } else {
                significand = significand * 10 + digit;
            }
        }
        ++p_;
    }
    return true;
}

bool TextReader::fraction_and_exponent(bool& is_float, FloatDigits& digits) {
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ >= end_) return peek_syntax_error(Syntax::EofValue);
        if (!is_digit(*p_)) return peek_syntax_error(Syntax::InvalidNumber);
        const char* first = p_;
        // Wraps past 19 digits, which the count then tells.
        for (; p_ < end_ && is_digit(*p_); ++p_) digits.significand = digits.significand * 10 + static_cast<unsigned>(*p_ - '0');
        digits.count += p_ - first;
        digits.exponent -= p_ - first;
        is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        bool negative = false;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
        if (p_ >= end_) return syntax_error(Syntax::EofValue);
        char e = *p_++;
        if (!is_digit(e)) return syntax_error(Syntax::InvalidNumber);
        long value = e - '0';
        for (; p_ < end_ && is_digit(*p_); ++p_) {
            if (value < 100000) value = value * 10 + (*p_ - '0');
        }
        digits.exponent += negative ? -value : value;
        is_float = true;
    }
    return true;
}

bool TextReader::parse_number(bool positive, Number& out) {
    const char* start = positive ? p_ : p_ - 1;
    if (const auto read = short_number(start, positive, out)) return *read;
    std::uint64_t significand = 0;
    bool overflow = false;
    if (!integer_digits(significand, overflow)) return false;
    bool is_float = overflow;
    // An integer part that overflowed is counted past 19 digits, so that only the general
    // conversion reads it.
    FloatDigits digits{significand, overflow ? 20 : p_ - (positive ? start : start + 1), 0};
    if (!fraction_and_exponent(is_float, digits)) return false;
    if (is_float) return parse_float(start, positive, digits, out);
    if (positive) {
        out.kind = Number::Kind::U64;
        out.u = significand;
        return true;
    }
    // Minus zero and integers below the signed range are floats.
    if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.kind = Number::Kind::F64;
        out.f = -static_cast<double>(significand);
        return true;
    }
    out.kind = Number::Kind::I64;
    out.i = static_cast<std::int64_t>(0 - significand);
    return true;
}

// Nearly every number is an integer or a plain decimal of at most 19 digits: read in one pass
// over the digits, without the steps that an exponent, a leading zero or a significand past
// 64 bits need. None, with nothing read, for every other number, which the steps then read
// with their own faults; else whether the number was good.
std::optional<bool> TextReader::short_number(const char* start, bool positive, Number& out) {
    const char* q = p_;
    const char* const first = q;
    std::uint64_t significand = 0;
    while (q < end_ && is_digit(*q)) significand = significand * 10 + static_cast<unsigned>(*q++ - '0');
    const std::ptrdiff_t int_digits = q - first;
    if (int_digits == 0 || int_digits > 19 || (*first == '0' && int_digits > 1)) return std::nullopt;
    if (q < end_ && *q == '.') {
        const char* fraction = q + 1;
        const char* f = fraction;
        while (f < end_ && is_digit(*f)) significand = significand * 10 + static_cast<unsigned>(*f++ - '0');
        const std::ptrdiff_t fraction_digits = f - fraction;
        if (fraction_digits == 0 || (f < end_ && (*f == 'e' || *f == 'E'))) return std::nullopt;
        p_ = f;
        // Past 19 digits the significand wrapped, which the count tells the conversion.
        const FloatDigits digits{significand, int_digits + fraction_digits, -static_cast<long>(fraction_digits)};
        return parse_float(start, positive, digits, out);
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) return std::nullopt;
    p_ = q;
    if (positive) {
        out.kind = Number::Kind::U64;
        out.u = significand;
    } else if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // Minus zero and integers below the signed range are floats.
        out.kind = Number::Kind::F64;
        out.f = -static_cast<double>(significand);
    } else {
        out.kind = Number::Kind::I64;
        out.i = static_cast<std::int64_t>(0 - significand);
    }
    return true;
}

int TextReader::next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') return 0;
    if (c < 0) return peek_syntax_error(Syntax::EofList) ? 1 : -1;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
        if (c == ']') return peek_syntax_error(Syntax::TrailingComma) ? 1 : -1;
        if (c < 0) return peek_syntax_error(Syntax::EofValue) ? 1 : -1;
        return 1;
    }
    if (!first) return peek_syntax_error(Syntax::ExpectedListCommaOrEnd) ? 1 : -1;
    first = false;
    return 1;
}

int TextReader::next_key(bool& first) {
    int c = peek_ws();
    if (c == '}') return 0;
    if (c < 0) return peek_syntax_error(Syntax::EofObject) ? 1 : -1;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (!first) {
        return peek_syntax_error(Syntax::ExpectedObjectCommaOrEnd) ? 1 : -1;
    } else {
        first = false;
    }
    if (c == '"') return 1;
    if (c == '}') return peek_syntax_error(Syntax::TrailingComma) ? 1 : -1;
    if (c < 0) return peek_syntax_error(Syntax::EofValue) ? 1 : -1;
    return peek_syntax_error(Syntax::KeyMustBeString) ? 1 : -1;
}

bool TextReader::object_colon() {
    int c = peek_ws();
    if (c == ':') {
        eat();
        return true;
    }
    if (c < 0) return peek_syntax_error(Syntax::EofObject);
    return peek_syntax_error(Syntax::ExpectedColon);
}

bool TextReader::end_array() {
    int c = peek_ws();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        if (peek_ws() == ']') return peek_syntax_error(Syntax::TrailingComma);
        return peek_syntax_error(Syntax::TrailingCharacters);
    }
    if (c < 0) return peek_syntax_error(Syntax::EofList);
    return peek_syntax_error(Syntax::TrailingCharacters);
}

bool TextReader::end_object() {
    int c = peek_ws();
    if (c == '}') {
        eat();
        return true;
    }
    if (c == ',') return peek_syntax_error(Syntax::TrailingComma);
    if (c < 0) return peek_syntax_error(Syntax::EofObject);
    return peek_syntax_error(Syntax::TrailingCharacters);
}

void TextReader::end_array_after_failure() {
    int c = peek_ws();
    if (c == ']') {
        eat();
    } else if (c == ',') {
        eat();
        peek_ws();
    }
}

void TextReader::end_object_after_failure() {
    if (peek_ws() == '}') eat();
}

bool TextReader::invalid_type_here(std::string_view expecting) {
    int c = peek();
    std::string unexpected;
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            unexpected = "null";
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            unexpected = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            unexpected = "boolean `false`";
            break;
        case '-': {
            eat();
            Number n;
            if (!parse_number(false, n)) return false;
            unexpected = n.describe();
            break;
        }
        case '"': {
            eat();
            std::string_view s;
            if (!parse_string(s)) return false;
            unexpected = describe_string(s);
            break;
        }
        case '[': unexpected = "sequence"; break;
        case '{': unexpected = "map"; break;
        default:
            if (is_digit(c)) {
                Number n;
                if (!parse_number(true, n)) return false;
                unexpected = n.describe();
                break;
            }
            return peek_syntax_error(Syntax::ExpectedValue);
    }
    data_error(invalid_type(unexpected, expecting));
    fix_position();
    return false;
}

bool TextReader::skip_string() {
    std::string_view ignored;
    return parse_string(ignored);
}

bool TextReader::skip_scalar(int c) {
    switch (c) {
        case -1: return peek_syntax_error(Syntax::EofValue);
        case 'n': eat(); return parse_ident("ull");
        case 't': eat(); return parse_ident("rue");
        case 'f': eat(); return parse_ident("alse");
        case '"': eat(); return skip_string();
        case '-': {
            eat();
            Number n;
            return parse_number(false, n);
        }
        default: {
            if (!is_digit(c)) return peek_syntax_error(Syntax::ExpectedValue);
            Number n;
            return parse_number(true, n);
        }
    }
}

int TextReader::open_skipped_container(int c, std::string& open) {
    eat();
    bool first = true;
    int st = c == '[' ? next_element(first) : next_key(first);
    if (st < 0) return -1;
    if (st == 0) {
        eat();  // empty container
        return 0;
    }
    open += static_cast<char>(c);
    if (c == '{') {
        std::string_view key;
        if (!parse_key(key) || !object_colon()) return -1;
    }
    return 1;
}

int TextReader::close_skipped_containers(std::string& open) {
    for (;;) {
        if (open.empty()) return 0;
        bool first = false;
        char frame = open.back();
        int st = frame == '[' ? next_element(first) : next_key(first);
        if (st < 0) return -1;
        if (st == 0) {
            eat();
            open.pop_back();
            continue;
        }
        if (frame == '{') {
            std::string_view key;
            if (!parse_key(key) || !object_colon()) return -1;
        }
        return 1;
    }
}

bool TextReader::skip_value() {
    // An explicit stack of open brackets: a skipped value may nest without limit.
    std::string open;
    for (;;) {
        int c = peek_ws();
        if (c == '[' || c == '{') {
            // The levels a built value would enter from here: as many as are open, and this one.
            if (skips_counted_ && static_cast<int>(open.size()) + 1 >= depth_left_) {
                return peek_syntax_error(Syntax::RecursionLimit);
            }
            const int opened = open_skipped_container(c, open);
            if (opened < 0) return false;
            if (opened > 0) continue;
        } else if (!skip_scalar(c)) {
            return false;
        }
        // A value is complete: close every container that ends here, then move to the
        // next entry of the innermost one that goes on.
        const int goes_on = close_skipped_containers(open);
        if (goes_on < 0) return false;
        if (goes_on == 0) return true;
    }
}

bool TextReader::push_literal(int c) {
    eat();
    switch (c) {
        case 'n':
            if (!parse_ident("ull")) return false;
            open_values_.emplace_back();
            return true;
        case 't':
            if (!parse_ident("rue")) return false;
            open_values_.emplace_back(true);
            return true;
        default:
            if (!parse_ident("alse")) return false;
            open_values_.emplace_back(false);
            return true;
    }
}

// Most keys and many strings are short and lie in the text with room after them.
inline String TextReader::text_of(std::string_view s) const {
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    if (s.size() <= 15 && at >= reinterpret_cast<std::uintptr_t>(begin_) &&
        at + 16 <= reinterpret_cast<std::uintptr_t>(end_)) {
        return String::in_place_from_readable(s.data(), s.size());
    }
    return String(s);
}

bool TextReader::push_string() {
    eat();
    std::string_view s;
    if (!parse_string(s)) return false;
    open_values_.emplace_back(text_of(s));
    return true;
}

bool TextReader::push_number(int c) {
    const bool positive = c != '-';
    if (!positive) {
        eat();
    } else if (!is_digit(c)) {
        return peek_syntax_error(Syntax::ExpectedValue);
    }
    Number n;
    if (!parse_number(positive, n)) return false;
    // Made where it stays, word by word: a value made aside and copied in as a whole is read
    // back before its separate stores have landed, which stalls.
    switch (n.kind) {
        case Number::Kind::U64: open_values_.emplace_back(n.u); break;
        case Number::Kind::I64: open_values_.emplace_back(n.i); break;
        case Number::Kind::F64: open_values_.emplace_back(n.f); break;
    }
    return true;
}

void TextReader::reserve_open_entries() {
    if (open_values_.capacity() == 0) {
        open_values_.reserve(kOpenEntriesReserved);
        open_keys_.reserve(kOpenEntriesReserved);
    }
}

bool TextReader::push_array(bool buffered) {
    if (!enter()) return false;
    eat();
    reserve_open_entries();
    const std::size_t base = open_values_.size();
    bool first = true;
    for (;;) {
        int st = next_element(first);
        if (st < 0) return false;
        if (st == 0) break;
        if (!push_value(buffered)) return false;
    }
    leave();
    if (!end_array()) return false;
    // The elements move by their bytes into one block of their number.
    const std::size_t n = open_values_.size() - base;
    Value::Array items = Value::Array::relocated_from(open_values_.data() + base, n);
    open_values_.forget_back(n);
    open_values_.emplace_back(std::move(items));
    return true;
}

bool TextReader::push_object(bool buffered) {
    if (!enter()) return false;
    eat();
    reserve_open_entries();
    const std::size_t base = open_values_.size();
    const std::size_t key_base = open_keys_.size();
    bool first = true;
    for (;;) {
        int st = next_key(first);
        if (st < 0) return false;
        if (st == 0) break;
        std::string_view key;
        if (!parse_key(key)) return false;
        // Made before the value is read: a string inside it reuses the scratch.
        open_keys_.emplace_back(text_of(key));
        if (!object_colon()) return false;
        if (!push_value(buffered)) return false;
    }
    leave();
    if (!end_object()) return false;
    close_object(base, key_base, buffered);
    return true;
}

// Apart from the reading, which recurses, so that its room for the keys is not held on the
// stack once per level of nesting.
[[gnu::noinline]] void TextReader::close_object(std::size_t base, std::size_t key_base, bool buffered) {
    const std::size_t n = open_values_.size() - base;
    constexpr std::size_t kSmall = 32;
    std::uint32_t small_order[kSmall];
    std::uint64_t small_first[kSmall];
    std::uint64_t small_second[kSmall];
    std::vector<std::uint32_t> large_order;
    std::vector<std::uint64_t> large_first;
    std::vector<std::uint64_t> large_second;
    std::uint32_t* order = small_order;
    std::uint64_t* first = small_first;
    std::uint64_t* second = small_second;
    if (n > kSmall) {
        large_order.resize(n);
        large_first.resize(n);
        large_second.resize(n);
        order = large_order.data();
        first = large_first.data();
        second = large_second.data();
    }
    String* const open_keys = open_keys_.data() + key_base;
    Value* const open_values = open_values_.data() + base;
    std::size_t kept = n;
    if (buffered) {
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    } else {
        kept = key_order(std::span<const String>(open_keys, n), order, first, second, key_orders_);
    }
    Object::Entries entries;
    entries.reserve(kept);
    for (std::size_t k = 0; k < kept; ++k) {
        const std::uint32_t at = order[k];
        entries.emplace_back(std::move(open_keys[at]), std::move(open_values[at]));
    }
    if (kept == n) {
        // Every key and value was moved out: nothing is left to destroy.
        open_values_.forget_back(n);
        open_keys_.forget_back(n);
    } else {
        open_values_.resize(base);
        open_keys_.resize(key_base);
    }
    open_values_.emplace_back(ObjectAccess::make(std::move(entries), false));
}

bool TextReader::push_value(bool buffered) {
    int c = peek_ws();
    switch (c) {
        case -1: return peek_syntax_error(Syntax::EofValue);
        case 'n':
        case 't':
        case 'f': return push_literal(c);
        case '"': return push_string();
        case '[': return push_array(buffered);
        case '{': return push_object(buffered);
        default: return push_number(c);
    }
}

namespace {

// A value that is no container, read straight into its place without the stack of open values.
bool read_scalar(TextReader& r, int c, Value& out) {
    switch (c) {
        case -1: return r.peek_syntax_error(Syntax::EofValue);
        case 'n':
            r.eat();
            if (!r.parse_ident("ull")) return false;
            out = Value();
            return true;
        case 't':
            r.eat();
            if (!r.parse_ident("rue")) return false;
            out = Value(true);
            return true;
        case 'f':
            r.eat();
            if (!r.parse_ident("alse")) return false;
            out = Value(false);
            return true;
        case '"': {
            r.eat();
            std::string_view s;
            if (!r.parse_string(s)) return false;
            out = Value(s);
            return true;
        }
        default: break;
    }
    const bool positive = c != '-';
    if (!positive) {
        r.eat();
    } else if (!is_digit(c)) {
        return r.peek_syntax_error(Syntax::ExpectedValue);
    }
    Number n;
    if (!r.parse_number(positive, n)) return false;
    switch (n.kind) {
        case Number::Kind::U64: out = Value(n.u); break;
        case Number::Kind::I64: out = Value(n.i); break;
        case Number::Kind::F64: out = Value(n.f); break;
    }
    return true;
}

}  // namespace

bool TextReader::parse_value(Value& out, bool buffered) {
    const int c = peek_ws();
    if (c != '[' && c != '{') return read_scalar(*this, c, out);
    const std::size_t base = open_values_.size();
    const std::size_t key_base = open_keys_.size();
    const bool ok = push_value(buffered);
    if (ok) out = std::move(open_values_.back());
    // A failed read leaves the entries of the containers it was in; they go with it.
    open_values_.resize(base);
    open_keys_.resize(key_base);
    return ok;
}

bool TextReader::finish() {
    if (peek_ws() >= 0) return peek_syntax_error(Syntax::TrailingCharacters);
    return true;
}

}  // namespace qelt_core::json::detail
