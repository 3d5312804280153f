#include "serve/usage.hpp"

#include <algorithm>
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

bool has_text(const json::Value* value) {
    const auto* text = value ? value->as_string() : nullptr;
    return text && !text->empty();
}

}  // namespace

bool event_carries_text(std::string_view data) {
    auto parsed = json::parse_json(data);
    if (!parsed) return false;
    const auto* choices = parsed->find("choices");
    const auto* list = choices ? choices->as_array() : nullptr;
    if (!list) return false;
    return std::any_of(list->begin(), list->end(), [](const json::Value& choice) {
        return has_text(choice.pointer("/delta/content")) || (choice.is_object() && has_text(choice.find("text")));
    });
}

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
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const auto data = event_data(*it);
        if (!data || data->find("\"usage\"") == std::string_view::npos) continue;
        if (auto reply = parse_with_usage(*data); reply && reply->usage) {
            return UsageCounts{reply->usage->prompt_tokens, reply->usage->completion_tokens, kTokenSourceUsage};
        }
    }
    // Engines open a stream with an event that only names the role and close it with one
    // that only gives the finish reason; neither is a generated token.
    std::uint64_t events = 0;
    for (const auto line : lines) {
        if (const auto data = event_data(line); data && event_carries_text(*data)) ++events;
    }
    return UsageCounts{std::nullopt, events, kTokenSourceDeltaCount};
}

}  // namespace qelt_core::serve
