#include "serve/usage.hpp"

#include <vector>

#include "foundation/utf8.hpp"

namespace qelt_core::serve {
namespace {

constexpr std::string_view kDataPrefix = "data:";

// The event data of a line, when the line is a data line with something in it.
std::optional<std::string_view> event_data(std::string_view line) {
    if (!line.starts_with(kDataPrefix)) return std::nullopt;
    const std::string_view rest = trim_unicode_whitespace(line.substr(kDataPrefix.size()));
    if (rest.empty() || rest == "[DONE]") return std::nullopt;
    return rest;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::expected<WithUsage, json::JsonError> parse_with_usage(std::string_view body) {
    return json::from_json_text<WithUsage>(body);
}

UsageCounts extract_usage(std::string_view captured, bool streamed) {
    if (!streamed) {
        UsageCounts counts;
        if (auto reply = parse_with_usage(captured); reply && reply->usage) {
            counts.prompt_tokens = reply->usage->prompt_tokens;
            counts.completion_tokens = reply->usage->completion_tokens;
        }
        return counts;
    }
    const auto lines = split_lines(captured);
    std::uint64_t events = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const auto data = event_data(*it);
        if (!data) continue;
        ++events;
        if (data->find("\"usage\"") == std::string_view::npos) continue;
        if (auto reply = parse_with_usage(*data); reply && reply->usage) {
            return UsageCounts{reply->usage->prompt_tokens, reply->usage->completion_tokens, kTokenSourceUsage};
        }
    }
    return UsageCounts{std::nullopt, events, kTokenSourceDeltaCount};
}

}  // namespace qelt_core::serve
