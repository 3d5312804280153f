#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

// Token counts of served completions, taken from the upstream's reply.
namespace qelt_core::serve {

struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    bool operator==(const Usage&) const = default;
};

// The part of a completion reply (or of one streamed event) that carries its usage.
struct WithUsage {
    std::optional<Usage> usage;
    bool operator==(const WithUsage&) const = default;
};

constexpr auto json_declare(json::Tag<Usage>) {
    return json::record<Usage>("Usage", json::required("prompt_tokens", &Usage::prompt_tokens),
                               json::required("completion_tokens", &Usage::completion_tokens));
}

constexpr auto json_declare(json::Tag<WithUsage>) {
    return json::record<WithUsage>("WithUsage", json::optional("usage", &WithUsage::usage));
}

std::expected<WithUsage, json::JsonError> parse_with_usage(std::string_view body);

// The usage of a reply or of one event's data, read where it lies: what parse_with_usage
// gives of every valid document (none without one). Of a text that is no valid document the
// usage is still read when the text's structure holds (brackets and strings closed, nothing
// after the document) and the usage itself is well-formed.
std::optional<Usage> read_usage(std::string_view text);

inline constexpr std::string_view kTokenSourceUsage = "usage";
inline constexpr std::string_view kTokenSourceDeltaCount = "delta_count";

struct UsageCounts {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::string_view token_source = kTokenSourceUsage;  // "usage" or "delta_count"
    bool operator==(const UsageCounts&) const = default;
};

// One streamed event's data carries generated text: some element of its "choices" has a
// non-empty "delta"."content" (chat) or "text" (completions).
bool event_carries_text(std::string_view data);

// The counts of one finished reply. A reply that was not streamed is read whole and its
// `usage` taken when it has one (source "usage" either way). A streamed reply takes the
// last "data:" event that carries a readable usage object; without one, the prompt count is
// unknown and the completion count is the number of data events that carry generated text
// (source "delta_count"). Reading failures are never reported.
UsageCounts extract_usage(std::string_view captured, bool streamed);

}  // namespace qelt_core::serve
