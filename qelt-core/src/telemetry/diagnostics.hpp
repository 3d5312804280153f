#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The diagnostics report a user saves when asking for help: product, version, the status and
// the tail of every log file, with secret values masked.
namespace qelt_core::telemetry {

inline constexpr std::size_t kDiagnosticsLogLines = 300;

// The text with the value after each secret keyword (password, token, key, bearer, sig, …)
// replaced by "***": "password=hunter2" gives "password=***", an authorization header keeps
// "Authorization: Bearer ***", "monkey" and "tokens=5" stay as they are.
std::string redact_secrets(std::string_view text);

// Each line through redact_secrets followed by a line feed.
void append_redacted_lines(std::string& out, std::span<const std::string> lines);
// The lines through redact_secrets, joined with line feeds.
std::string join_redacted_lines(std::span<const std::string> lines);

// The report for the data root and the status as JSON text (the caller's snapshot). Besides
// the keyword masking, every occurrence of a value in `secret_values` (the session's API key
// and bus password, which the plain log files may hold) is masked. Never fails; blocking.
std::string build_diagnostics_report(const std::filesystem::path& root, std::string_view status_json,
                                     const std::vector<std::string>& secret_values = {});

}  // namespace qelt_core::telemetry
