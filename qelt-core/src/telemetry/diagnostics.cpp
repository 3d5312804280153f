/*
 * Builds a plain-text diagnostics report from a status text and the tails of the log files, with
 * secrets masked in two passes. The first pass goes by keyword: redact_secrets finds words such as
 * "token" and replaces the value that follows, over the status as a whole and over the logs line
 * by line. The second pass hands the finished report to mask_secret_values together with the
 * caller's known values. The line helpers apply the same keyword pass to lines the caller already
 * holds.
 */
#include "telemetry/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "foundation/paths.hpp"
#include "foundation/utf8.hpp"
#include "telemetry/secret_values.hpp"

namespace qelt_core::telemetry {
namespace fs = std::filesystem;
namespace {

// Order matters, as the first match wins: with "sig" ahead of "signature", "signature=x" would
// match "sig", find "n" instead of a separator and leave x in place. Entries are lower case
// because they are compared with lowered text.
constexpr std::array<std::string_view, 11> kKeywords{"password", "passwd",        "secret", "apikey",
                                                      "key",      "token",         "authorization",
                                                      "bearer",   "credential",    "signature", "sig"};

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters that close a value in prose, JSON, query strings and quoted text: in "token=abc&x=1"
// the value is "abc".
bool ends_value(char c) {
    return is_blank(c) || c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == '}';
}

std::size_t value_end(std::string_view text, std::size_t from) {
    while (from < text.size() && !ends_value(text[from])) ++from;
    return from;
}

// `at` may equal the length, which gives an empty rest and no match, but must not exceed it, or
// substr throws.
bool lower_starts_with(std::string_view lowered, std::size_t at, std::string_view word) {
    return lowered.substr(at).starts_with(word);
}

// Invalid UTF-8 counts as unreadable, which keeps such bytes out of the report.
std::optional<std::string> read_utf8_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

// A final newline adds no empty line: "a\r\nb\n" with a count of 1 gives just "b". A carriage
// return is dropped only in front of a newline.
std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string_view line = end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

}  // namespace

// Copies the text through while scanning for keywords. `lowered` changes ASCII letters byte for
// byte, so an index into it is valid in `text` too. For `"token": "abc"` the keyword, quotes,
// colon and blank are copied and only abc is replaced by the mask.
std::string redact_secrets(std::string_view text) {
    std::string lowered(text);
    for (auto& c : lowered) c = lower(c);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::string_view keyword;
        // A keyword must not follow a letter or digit: "monkey=1" stays as it is, while
        // "api_key=1" matches "key" after the underscore.
        if (i == 0 || !is_alnum(text[i - 1])) {
            for (auto k : kKeywords) {
                if (lower_starts_with(lowered, i, k)) {
                    keyword = k;
                    break;
                }
            }
        }
        if (keyword.empty()) {
            out += text[i++];
            continue;
        }
        std::size_t j = i + keyword.size();
        out.append(text.substr(i, keyword.size()));
        // "Bearer abc" has no colon or equals sign, so a blank is enough to start the value here.
        if (keyword == "bearer" && j < n && is_blank(text[j])) {
            out += text[j++];
            const std::size_t end = value_end(text, j);
            if (end > j) out += kMaskedValue;
            i = end;
            continue;
        }
        while (j < n && (is_blank(text[j]) || text[j] == '"')) out += text[j++];
        if (j >= n) break;
        // No separator means ordinary prose, as in "token expired"; scanning resumes after the
        // blanks already copied.
        if (text[j] != ':' && text[j] != '=') {
            i = j;
            continue;
        }
        out += text[j++];
        while (j < n && (is_blank(text[j]) || text[j] == '"')) out += text[j++];
        // The scheme word is kept and stepped over. Otherwise the value would end at the blank
        // after "Bearer" and the credential behind it would be copied out.
        if (lower_starts_with(lowered, j, "bearer ")) {
            out.append(text.substr(j, 7));
            j += 7;
        } else if (lower_starts_with(lowered, j, "basic ")) {
            out.append(text.substr(j, 6));
            j += 6;
        }
        const std::size_t end = value_end(text, j);
        if (end > j) out += kMaskedValue;
        // The closing character is not consumed; the next round copies it.
        i = end;
    }
    return out;
}

void append_redacted_lines(std::string& out, std::span<const std::string> lines) {
    for (const auto& line : lines) {
        out += redact_secrets(line);
        out += '\n';
    }
}

// Newlines go between lines, with none at the end, unlike append_redacted_lines.
std::string join_redacted_lines(std::span<const std::string> lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += redact_secrets(lines[i]);
    }
    return out;
}

std::string build_diagnostics_report(const fs::path& root, std::string_view status_json,
                                     const std::vector<std::string>& secret_values) {
    std::string out = fmt::format("Quorvane Qelt diagnostics\nversion {} on linux {}\n", QELT_VERSION, kArchitecture);
    out += "\n== status ==\n";
    out += redact_secrets(status_json);
    out += "\n\n== logs ==\n";

    std::vector<fs::path> logs;
    std::error_code ec;
    fs::directory_iterator it(logs_dir(root), ec);
    if (!ec) {
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const auto& path = it->path();
            std::error_code type_ec;
            // The error_code overload does not throw; if the type cannot be told it returns false,
            // and the file stays listed.
            if (path.extension() == ".log" && !it->is_directory(type_ec)) logs.push_back(path);
        }
    }
    // Directory order is unspecified, so sorting by path bytes keeps the section order stable.
    std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& path : logs) {
        out += fmt::format("\n--- {} (last {} lines) ---\n", path.filename().string(), kDiagnosticsLogLines);
        const auto text = read_utf8_file(path);
        if (!text) {
            out += "(unreadable)\n";
            continue;
        }
        const auto lines = last_lines(*text, kDiagnosticsLogLines);
        append_redacted_lines(out, lines);
    }
    // Runs last so that it covers status, file names and log lines alike.
    mask_secret_values(out, secret_values);
    return out;
}

}  // namespace qelt_core::telemetry
