/*
 * Shortens the tool outputs inside a chat request. compact_chat_request walks the messages of a
 * copied body, compact_message and compact_tool_result pick the strings that hold tool text, and
 * compact_string hands each to compact_tool_output. There compacted_text tries its rules in a
 * fixed order and the result is kept only when shorter. A "changed" flag travels back up through
 * these calls, so a request in which no string shrank is dropped before it is serialised.
 */
#include "routing/compact.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"

namespace qelt_core::routing {

namespace {

constexpr std::size_t kKeptHunks = 15;
constexpr std::size_t kKeptMatches = 30;
constexpr std::size_t kHeadLines = 30;
constexpr std::size_t kTailLines = 15;
// Head and tail keep 45 lines and the marker adds one, so cutting 46 lines would save no line;
// from 47 on, at least two lines give way to the marker.
constexpr std::size_t kMinLinesForLineRule = kHeadLines + kTailLines + 2;  // 47
// Equal to kHeadBytes + kTailBytes, so a text above it always has a head and a tail that do not
// overlap.
constexpr std::size_t kMinBytesForByteRule = 2000;
constexpr std::size_t kHeadBytes = 1500;
constexpr std::size_t kTailBytes = 500;

// Lines end at "\n", a "\r" before it going with it; a final "\n" starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only a "\r" followed by "\n" is dropped; one at the end of an unterminated last line
        // stays part of the line.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

template <typename It>
std::string join_lines(It first, It last) {
    std::string out;
    for (It it = first; it != last; ++it) {
        if (it != first) out += '\n';
        out += *it;
    }
    return out;
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

bool is_hunk_header(std::string_view line) { return line.size() >= 3 && line.starts_with("@@ "); }

// In UTF-8 a continuation byte has the form 10xxxxxx, so any other byte starts a character. The
// end of the text counts as a boundary, which also stops a forward search there.
bool is_char_boundary(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The diff rule: none when the text is not a diff; else the compacted text, or the text
// itself when it has too few hunks to cut.
std::optional<std::string> compact_diff(std::string_view text, const std::vector<std::string_view>& lines) {
    bool hunks = false, old_files = false, new_files = false;
    for (const auto line : lines) {
        if (is_hunk_header(line)) {
            hunks = true;
        } else if (line.size() >= 4) {
            old_files = old_files || line.starts_with("--- ");
            new_files = new_files || line.starts_with("+++ ");
        }
    }
    // Hunk headers alone do not make a diff: the text must also hold "diff --git" somewhere, or
    // both a "--- " and a "+++ " line.
    const bool is_diff = hunks && (text.find("diff --git") != std::string_view::npos || (old_files && new_files));
    if (!is_diff) return std::nullopt;

    const std::size_t total = static_cast<std::size_t>(std::ranges::count_if(lines, is_hunk_header));
    // Returning the text unchanged, not none, ends the search for a rule, so a small diff is never
    // cut by lines or bytes.
    if (total <= kKeptHunks) return std::string(text);
    std::size_t seen = 0;
    // Finds the header of hunk 16, which exists because total is above 15; `seen` grows on header
    // lines only. With 20 hunks, everything before that header stays and the marker says 5 of 20
    // were omitted.
    auto cut = std::ranges::find_if(lines, [&](std::string_view line) {
        return is_hunk_header(line) && ++seen == kKeptHunks + 1;
    });
    return fmt::format("{}\n... [{} of {} hunks omitted] ...", join_lines(lines.begin(), cut), total - kKeptHunks,
                       total);
}

// The 60% test is done in whole numbers: of 10 non-empty lines, 6 matches pass (30 < 30 is false)
// and 5 do not (25 < 30). None lets the next rule try.
std::optional<std::string> compact_matches(std::string_view text, const std::vector<std::string_view>& lines) {
    std::size_t non_empty = 0;
    std::vector<std::string_view> matches;
    for (const auto line : lines) {
        if (!is_blank(line)) ++non_empty;
        if (is_match_line(line)) matches.push_back(line);
    }
    // Search output: at least 60% of the non-empty lines are matches.
    if (non_empty == 0 || 5 * matches.size() < 3 * non_empty) return std::nullopt;
    if (matches.size() <= kKeptMatches) return std::string(text);
    // Once cut, only match lines remain: other lines vanish without being counted in the marker.
    // 50 matches leave 30 and "20 more".
    return fmt::format("{}\n... [{} more matches omitted] ...", join_lines(matches.begin(), matches.begin() + kKeptMatches),
                       matches.size() - kKeptMatches);
}

// Needs at least 45 lines, or the unsigned subtraction wraps and the iterators leave the vector;
// the caller's threshold ensures this. 100 lines leave 30 and 15, with 55 omitted.
std::string compact_lines(const std::vector<std::string_view>& lines) {
    return fmt::format("{}\n... [{} lines omitted] ...\n{}", join_lines(lines.begin(), lines.begin() + kHeadLines),
                       lines.size() - kHeadLines - kTailLines, join_lines(lines.end() - kTailLines, lines.end()));
}

// Needs more than 2000 bytes. The head end moves back and the tail start moves on to a character
// boundary, so neither side holds half a character. 3000 ASCII bytes keep 0 to 1499 and 2500 to
// 2999, with 1000 omitted.
std::string compact_bytes(std::string_view text) {
    std::size_t head_end = kHeadBytes;
    while (head_end > 0 && !is_char_boundary(text, head_end)) --head_end;
    std::size_t tail_start = text.size() - kTailBytes;
    while (!is_char_boundary(text, tail_start)) ++tail_start;
    return fmt::format("{}\n... [{} bytes omitted] ...\n{}", text.substr(0, head_end), tail_start - head_end,
                       text.substr(tail_start));
}

// The rules that recognise a format go first, since a long diff or search result would also
// satisfy the line rule. The byte rule serves texts of few but long lines.
std::string compacted_text(std::string_view text) {
    const auto lines = split_lines(text);
    if (auto diff = compact_diff(text, lines)) return std::move(*diff);
    if (auto matches = compact_matches(text, lines)) return std::move(*matches);
    if (lines.size() >= kMinLinesForLineRule) return compact_lines(lines);
    if (text.size() > kMinBytesForByteRule) return compact_bytes(text);
    return std::string(text);
}

bool compact_string(json::Value& value) {
    json::String* held = value.as_string();
    if (!held) return false;
    std::string text(*held);
    if (!compact_tool_output(text)) return false;
    *held = text;
    return true;
}

const json::String* string_member(const json::Object& object, std::string_view key) {
    const json::Value* member = object.find(key);
    return member ? member->as_string() : nullptr;
}

bool compact_tool_result(json::Object& part) {
    json::Value* content = part.find("content");
    if (!content) return false;
    if (content->is_string()) return compact_string(*content);
    bool changed = false;
    if (auto* sub_parts = content->as_array()) {
        for (auto& sub_part : *sub_parts) {
            auto* object = sub_part.as_object();
            if (!object) continue;
            const json::String* type = string_member(*object, "type");
            if (!type || *type != "text") continue;
            // The call stands left of || so that it runs for every text part; the other way round,
            // the first shortened part would keep the later ones from being compacted.
            if (json::Value* text = object->find("text")) changed = compact_string(*text) || changed;
        }
    }
    return changed;
}

// String content and "text" parts count as tool output only under the role "tool", while a
// "tool_result" part counts under any role. Other text in the conversation stays as written.
bool compact_message(json::Object& message) {
    const json::String* role = string_member(message, "role");
    const bool tool = role && *role == "tool";
    json::Value* content = message.find("content");
    if (!content) return false;
    if (content->is_string()) return tool && compact_string(*content);
    bool changed = false;
    if (auto* parts = content->as_array()) {
        for (auto& part : *parts) {
            auto* object = part.as_object();
            if (!object) continue;
            const json::String* type = string_member(*object, "type");
            if (!type) continue;
            if (*type == "tool_result") {
                changed = compact_tool_result(*object) || changed;
            } else if (*type == "text" && tool) {
                if (json::Value* text = object->find("text")) changed = compact_string(*text) || changed;
            }
        }
    }
    return changed;
}

}  // namespace

// Only the first two colons matter: "a.cpp:12:x = 1" matches, "a.cpp:x:12" does not. The check for
// adjacent colons is needed because all_of accepts an empty number.
bool is_match_line(std::string_view line) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos || first == 0) return false;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos || second == first + 1) return false;
    const std::string_view number = line.substr(first + 1, second - first - 1);
    return std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

bool compact_tool_output(std::string& text) {
    if (text.size() <= kCompactMinBytes) return false;
    std::string shorter = compacted_text(text);
    // The marker costs bytes too, so a rule can apply and still gain nothing, as when the omitted
    // lines are nearly empty.
    if (shorter.size() >= text.size()) return false;
    text = std::move(shorter);
    return true;
}

std::optional<CompactedRequest> compact_chat_request(const json::Value& body, std::size_t received_length) {
    const auto* object = body.as_object();
    const json::Value* messages = object ? object->find("messages") : nullptr;
    if (!messages || !messages->is_array()) return std::nullopt;

    json::Value copy = body;
    bool changed = false;
    // The dereferences rely on the checks above: the copy has the same "messages" array as `body`.
    for (auto& message : *copy.as_object()->find("messages")->as_array())
        if (auto* message_object = message.as_object()) changed = compact_message(*message_object) || changed;
    if (!changed) return std::nullopt;

    std::string bytes = json::to_compact_json(copy);
    // The comparison is with the length as received, not with a re-serialised original, so
    // whitespace in the received body counts towards the saving.
    if (bytes.size() >= received_length) return std::nullopt;
    return CompactedRequest{std::move(copy), std::move(bytes)};
}

}  // namespace qelt_core::routing
