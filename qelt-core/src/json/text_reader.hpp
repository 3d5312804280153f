#pragma once

// The tokenizer under every read of JSON text. It keeps one error: a syntax error carries
// the byte offset where it was found at once; a fault found while matching a record (wrong
// type, missing or refused key) starts without one and takes the offset where the
// enclosing container stops reading (fix_position).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "foundation/json_error.hpp"
#include "json/messages.hpp"
#include "json/value.hpp"

namespace qelt_core::json::detail {

struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string describe() const;
};

struct CharTables {
    bool space[256];
    bool plain[256];  // string bytes that need no attention: ASCII other than '"', '\\' and controls
    constexpr CharTables() : space(), plain() {
        space[static_cast<unsigned char>(' ')] = true;
        space[static_cast<unsigned char>('\t')] = true;
        space[static_cast<unsigned char>('\n')] = true;
        space[static_cast<unsigned char>('\r')] = true;
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
inline constexpr CharTables kChars;

// The order found for the last few sets of keys that needed sorting. The objects of an array
// of records repeat a few sets of keys, each time in the same order, so that most of them
// are put in order by a comparison with the set seen before instead of a sort. Only sets of
// enough keys held in place are kept, as their two order words tell them apart exactly. Its
// shapes are written before they are read, so nothing but its counts is set when it is made.
struct KeyOrderMemo {
    static constexpr std::size_t kShapes = 8;
    static constexpr std::size_t kKeys = 16;
    static constexpr std::size_t kFewestKeys = 8;  // fewer are sorted about as fast as compared
    struct Key {
        std::uint64_t first;
        std::uint64_t second;
    };
    struct Shape {
        std::size_t count;
        std::size_t kept;
        Key keys[kKeys];
        std::uint32_t order[kKeys];
    };
    Shape shapes[kShapes];
    std::uint8_t used = 0;
    std::uint8_t next = 0;
};

class TextReader {
public:
    explicit TextReader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Skips whitespace; returns the next byte, or -1 at the end of the text.
    int peek_ws() {
        while (p_ < end_ && kChars.space[static_cast<unsigned char>(*p_)]) ++p_;
        return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
    }
    int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
    void eat() { ++p_; }
    bool at_end() const { return p_ >= end_; }

    // Errors. Each returns false so that a reader can `return r.fail_...`.
    bool syntax_error(Syntax s);       // at the current offset (the offending byte consumed)
    bool peek_syntax_error(Syntax s);  // at the byte just peeked, counted as read
    bool data_error(std::string message);
    // Gives a positionless error the current offset.
    void fix_position() {
        if (error_offset_ < 0) error_offset_ = p_ - begin_;
    }
    bool failed() const { return failed_; }
    JsonError take_error();

    // Nesting: 127 levels at most.
    bool enter() {
        if (--depth_left_ == 0) return peek_syntax_error(Syntax::RecursionLimit);
        return true;
    }
    void leave() { ++depth_left_; }

    // Tokens. The opening quote of a string is consumed by the caller; the view points into
    // the text or into a scratch buffer that the next string read reuses.
    bool parse_string(std::string_view& out);
    bool parse_ident(const char* rest);  // the letters after the first of true/false/null
    bool parse_number(bool positive, Number& out);  // after the optional '-'

    // Containers, with the separators of a JSON array or object. next_* give 1 for another
    // entry (for objects: the opening quote of the key is next), 0 at the end, -1 on error.
    int next_element(bool& first);
    int next_key(bool& first);
    bool object_colon();
    // The end of a container whose entries were all read: the closing bracket.
    bool end_array();
    bool end_object();
    // The same steps after a failed entry: they move past the bracket when it is next, so
    // that the fault takes the position after it, and report nothing.
    void end_array_after_failure();
    void end_object_after_failure();

    // A key read as a std::string, escapes resolved (the quote was peeked, not consumed).
    bool parse_key(std::string_view& out) {
        eat();
        return parse_string(out);
    }

    // Reports that the value at the cursor is not what `expecting` names: scalars are read
    // first (so their own syntax errors win), brackets are not.
    bool invalid_type_here(std::string_view expecting);

    // Skips one well-formed value without building it and, but while a quick attempt holds the
    // nesting limit to it, without the nesting limit.
    bool skip_value();

    // A quick attempt at a read that another, slower read would otherwise do: where it fails,
    // the reader goes back to where it began, its fault forgotten, for the slower read to give
    // its own faults. While it lasts, skipped values count towards the nesting limit as the
    // values the slower read builds do.
    struct Attempt {
        const char* at;
        int depth_left;
        bool skips_counted;
    };
    Attempt begin_attempt() {
        Attempt a{p_, depth_left_, skips_counted_};
        skips_counted_ = true;
        return a;
    }
    // Ends the attempt; false (with the reader back at its start) when it failed.
    bool end_attempt(const Attempt& a, bool ok) {
        skips_counted_ = a.skips_counted;
        if (ok) return true;
        p_ = a.at;
        depth_left_ = a.depth_left;
        failed_ = false;
        error_offset_ = -1;
        message_.clear();
        return false;
    }
    // Parses one value. Buffered values keep object entries in text order, repeats
    // included; plain values hold each key once in byte order, the last repeat winning.
    bool parse_value(Value& out, bool buffered);

    // After the document: only whitespace may follow.
    bool finish();

    // A number's digits as they were read: the significand while it fits, how many digits
    // it has, and the power of ten that the fraction and the exponent give.
    struct FloatDigits {
        std::uint64_t significand = 0;
        std::ptrdiff_t count = 0;
        long exponent = 0;
    };

private:
    // String escapes.
    bool parse_escape();
    bool parse_unicode_escape();
    bool hex4(std::uint32_t& out);
    bool skip_string();

    // A number, in its steps: the integer digits (with the significand while it fits in 64
    // bits), the fraction and exponent (which make it a float), and the float conversion.
    bool integer_digits(std::uint64_t& significand, bool& overflow);
    bool fraction_and_exponent(bool& is_float, FloatDigits& digits);
    bool parse_float(const char* start, bool positive, const FloatDigits& digits, Number& out);
    std::optional<bool> short_number(const char* start, bool positive, Number& out);

    // One value read onto the stack of open values; the cursor is at its first byte.
    bool push_value(bool buffered);
    bool push_literal(int c);  // null, true or false
    bool push_string();
    bool push_number(int c);
    bool push_array(bool buffered);
    bool push_object(bool buffered);
    void reserve_open_entries();
    String text_of(std::string_view s) const;
    void close_object(std::size_t base, std::size_t key_base, bool buffered);

    // The steps of a skip: a scalar; a container opened (1: its first entry is next, 0: it
    // was empty, -1: error); the containers that end after a value closed (1: an entry of
    // the innermost open one is next, 0: none is open any more, -1: error).
    bool skip_scalar(int c);
    int open_skipped_container(int c, std::string& open);
    int close_skipped_containers(std::string& open);

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_left_ = 128;
    bool skips_counted_ = false;
    bool failed_ = false;
    std::ptrdiff_t error_offset_ = -1;
    std::string message_;
    std::string scratch_;
    // The values of the containers being read, innermost last, and the keys of the objects
    // among them: a container's entries are gathered here and moved once into a block of
    // their exact number when it closes, instead of growing one block per container step by
    // step. Reused from one container to the next.
    Value::Array open_values_;
    Items<String> open_keys_;
    // Made at the first object that may use it: most texts hold none.
    std::unique_ptr<KeyOrderMemo> key_orders_;
};

}  // namespace qelt_core::json::detail
