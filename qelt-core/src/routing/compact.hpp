#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

// Shortening long tool outputs (diffs, search results, listings, logs) in chat requests before
// they go upstream, keeping what a model needs most and a marker that says what was left out.
// The gateway applies it when QELT_COMPACT_TOOL_OUTPUT is on.
namespace qelt_core::routing {

// Outputs of this many bytes or fewer are never touched.
inline constexpr std::size_t kCompactMinBytes = 1024;

// A compacted request: the new body and its compact JSON bytes, to send instead of the body
// as received.
struct CompactedRequest {
    json::Value body;
    std::string bytes;
};

// Compacts every tool output of the request's "messages" on a copy of `body`; none when nothing
// changed, when `body` has no "messages" array, or when the re-serialised copy would not be
// shorter than `received_length` bytes.
std::optional<CompactedRequest> compact_chat_request(const json::Value& body, std::size_t received_length);

// Shortens one output in place by the first rule that applies (diff hunks, search matches, head
// and tail lines, head and tail bytes on character boundaries); the text is replaced only when
// the result is shorter. Answers whether it changed.
bool compact_tool_output(std::string& text);

// A search-result line: "path:123:text" (non-empty path, digits only between the colons).
bool is_match_line(std::string_view line);

}  // namespace qelt_core::routing
