/*
 * Composes the messages for JSON that cannot be read. Syntax errors map to fixed phrases. The
 * other messages are put together from parts: the describe functions word the value that was
 * found, the functions for records, arrays and sequences word what was wanted, and the
 * invalid_type, invalid_value and invalid_length functions join such parts into one sentence.
 * Nothing here keeps state or adds a position in the text.
 */
#include "json/messages.hpp"

#include <fmt/format.h>

#include "foundation/debug_quoted.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qelt_core::json::detail {

// The views point at string literals, so they stay valid for the whole run and may be kept without
// a copy.
std::string_view syntax_text(Syntax s) {
    switch (s) {
        case Syntax::EofList: return "EOF while parsing a list";
        case Syntax::EofObject: return "EOF while parsing an object";
        case Syntax::EofString: return "EOF while parsing a string";
        case Syntax::EofValue: return "EOF while parsing a value";
        case Syntax::ExpectedColon: return "expected `:`";
        case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case Syntax::ExpectedIdent: return "expected ident";
        case Syntax::ExpectedValue: return "expected value";
        case Syntax::KeyMustBeString: return "key must be a string";
        case Syntax::TrailingComma: return "trailing comma";
        case Syntax::TrailingCharacters: return "trailing characters";
        case Syntax::InvalidEscape: return "invalid escape";
        case Syntax::InvalidNumber: return "invalid number";
        case Syntax::NumberOutOfRange: return "number out of range";
        case Syntax::InvalidUnicode: return "invalid unicode code point";
        // The backslashes are doubled so that the message shows the escapes as readable text
        // instead of holding the control characters themselves.
        case Syntax::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
        case Syntax::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
        case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case Syntax::RecursionLimit: return "recursion limit exceeded";
    }
    // Reached only by a number that is none of the enumerators. As the switch has no default, a
    // compiler that warns about unhandled enumerators can point out a new one.
    return "invalid JSON";
}

std::string describe_u64(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_i64(std::int64_t v) { return fmt::format("integer `{}`", v); }

std::string describe_f64(double v) {
    std::string text;
    // Uses the same number formatting as the compact writer, so a finite number looks the same in
    // a message as in written JSON.
    append_f64_text(text, v);
    return fmt::format("floating point `{}`", text);
}

std::string describe_string(std::string_view s) {
    std::string out = "string ";
    debug::append_quoted(out, s);
    return out;
}

// Scalars are shown with their content, but a container is named by its kind alone, so the message
// does not grow with the size of an array or object. A string is passed on in full, whatever its
// length.
std::string describe_value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::U64: return describe_u64(*v.as_u64());
        case Value::Kind::I64: return describe_i64(*v.as_i64());
        case Value::Kind::F64: return describe_f64(*v.as_f64());
        case Value::Kind::String: return describe_string(*v.as_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

// describe_u64(3) with "struct Serving" gives "invalid type: integer `3`, expected struct
// Serving". Both parts are inserted as they are, so any quoting must already be in them.
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

// Takes the bare number, with no colon before it: 1 and array_of_length(3) give "invalid length 1,
// expected an array of length 3".
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// The key is an argument and not part of the format string, so braces in a key taken from the
// input are printed as they stand.
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

namespace {

// Alternatives in declaration order: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string alternatives(std::span<const std::string_view> names) {
    // Needs at least one name: an empty list would fall through to a bare "one of ". Both callers
    // answer the empty case themselves before calling.
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

}  // namespace

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    // A record without keys has nothing to list, so it gets a wording of its own.
    if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, alternatives(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, alternatives(expected));
}

std::string untagged_mismatch(std::string_view name) {
    return fmt::format("data did not match any variant of untagged enum {}", name);
}

std::string elements_in_sequence(std::size_t k) {
    // Only 1 takes the singular; 0 gives "0 elements in sequence".
    return k == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", k);
}

std::string record_expecting(std::string_view enum_name, std::string_view name) {
    // An empty enum name marks a record that stands alone and is no variant of an enum.
    if (enum_name.empty()) return fmt::format("struct {}", name);
    return fmt::format("struct variant {}::{}", enum_name, name);
}

// Extends the record's own wording with its number of elements: "Route", "Cloud" and 2 give
// "struct variant Route::Cloud with 2 elements", and an empty enum name, "Serving" and 1 give
// "struct Serving with 1 element".
std::string record_array_expecting(std::string_view enum_name, std::string_view name, std::size_t count) {
    return fmt::format("{} with {} element{}", record_expecting(enum_name, name), count, count == 1 ? "" : "s");
}

std::string array_of_length(std::size_t n) { return fmt::format("an array of length {}", n); }

}  // namespace qelt_core::json::detail
