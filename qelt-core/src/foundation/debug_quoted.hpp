#pragma once

#include <string>
#include <string_view>

// The quoted form of a text inside diagnostic messages: the debug rendering of records, log
// fields and the JSON reader's "invalid type: string \"…\"" all show texts this one way.
namespace qelt_core::debug {

// Appends the text in double quotes; quote, backslash, newline, carriage return, tab and NUL
// escaped with a backslash, every other control character (and DEL) as "\u{1f}".
void append_quoted(std::string& out, std::string_view text);

std::string quoted(std::string_view text);

}  // namespace qelt_core::debug
