#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelt_core::json {

enum class Layout : std::uint8_t {
    Compact,   // no whitespace at all: messages, socket lines, replies
    Indented,  // two spaces per level, no final line feed: stored documents
};

// Appends JSON to a string. Callers bracket containers with begin_/end_ and announce each
// object entry with key() and each array element with element(); the writer places the
// separators and, in the indented layout, the line breaks.
class Writer {
public:
    Writer(std::string& out, Layout layout) : out_(out), indented_(layout == Layout::Indented) {}

    void null() { out_ += "null"; }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);  // null when not finite
    void f32(float v);   // null when not finite
    void string(std::string_view s);

    void begin_object() { open('{'); }
    void key(std::string_view k);
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void element();
    void end_array() { close(']'); }

    std::string& out() { return out_; }
    bool compact() const { return !indented_; }

private:
    void open(char bracket) {
        out_ += bracket;
        ++depth_;
        empty_ = true;
    }
    void close(char bracket);
    void next_entry();

    std::string& out_;
    bool indented_;
    bool empty_ = true;  // the innermost open container has no entry yet
    int depth_ = 0;
};

// Float texts: the shortest digits that read back to the same value at the given width,
// in plain notation for moderate exponents ("100.0", "0.00001") and scientific otherwise
// ("1e+16", "1.5e-7"). Not-finite values are the caller's concern.
void append_f64_text(std::string& out, double v);
void append_f32_text(std::string& out, float v);
// A JSON string literal with the quotes.
void append_escaped(std::string& out, std::string_view s);

}  // namespace qelt_core::json
