#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qelt_core::credential {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Reads an RFC 3339 date-time ("2030-01-01T12:00:00Z", "2030-01-01t12:00:00.5+02:00") as the
// instant it names, whatever its offset. A leap second (":60") is read as the second that
// follows it. The error says what is wrong with the text.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace qelt_core::credential
