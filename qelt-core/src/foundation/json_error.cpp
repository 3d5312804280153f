/*
 * Appends the position to the message only when the line is non-zero.
 */
#include "foundation/json_error.hpp"

#include <fmt/format.h>

namespace qelt_core::json {

std::string JsonError::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace qelt_core::json
