#pragma once

// The texts of failed reads, built only when a read fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qelt_core::json {
class Value;
}

namespace qelt_core::json::detail {

// Syntax errors of JSON text.
enum class Syntax : std::uint8_t {
    EofList,
    EofObject,
    EofString,
    EofValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    KeyMustBeString,
    TrailingComma,
    TrailingCharacters,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicode,
    ControlCharacter,
    LoneLeadingSurrogate,
    UnexpectedEndOfHexEscape,
    RecursionLimit,
};

std::string_view syntax_text(Syntax s);

// Descriptions of an offending value ("integer `3`", "string \"x\"", "map", ...).
std::string describe_u64(std::uint64_t v);
std::string describe_i64(std::int64_t v);
std::string describe_f64(double v);
std::string describe_string(std::string_view s);
std::string describe_value(const Value& v);

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string untagged_mismatch(std::string_view name);

// "k elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t k);
// "struct X", "struct variant E::X", optionally " with N elements".
std::string record_expecting(std::string_view enum_name, std::string_view name);
std::string record_array_expecting(std::string_view enum_name, std::string_view name, std::size_t count);
std::string array_of_length(std::size_t n);

}  // namespace qelt_core::json::detail
