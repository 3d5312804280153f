#pragma once

#include <cstddef>
#include <string>

namespace qelt_core::json {

// A failed JSON read or write: the message and, for reads of JSON text, where reading stopped.
// Line 0 means the error has no position (reads from a parsed value).
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string text() const;
    bool operator==(const JsonError&) const = default;
};

}  // namespace qelt_core::json
