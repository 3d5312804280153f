#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qelt_core {

// RFC 3339 in UTC: "2024-05-01T12:00:00Z", with ".5" or up to nine digits of fraction when the
// nanoseconds are not zero; none outside years 0 to 9999.
std::optional<std::string> format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace qelt_core
