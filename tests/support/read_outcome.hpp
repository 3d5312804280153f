#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace records_test {

// "read fine" for a read that succeeded, else the reader's message, so that a test states
// both in one expectation.
template <typename Read>
std::string read_outcome(const Read& read) {
    return read ? "read fine" : read.error().text();
}

template <typename T>
std::string read_error(std::string_view text) {
    return read_outcome(qelt_core::json::from_json_text<T>(text));
}

}  // namespace records_test
