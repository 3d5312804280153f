/*
 * Extracts the few request fields the gateway needs, either straight from the body's text or from
 * a document already parsed. The text path walks the top-level members once with a cursor, reads
 * the wanted values and skips the others, and gives nothing if the text is not valid. Each helper
 * leaves the cursor behind the value it handled, and a false result ends the whole scan. Prompt
 * size is counted in characters, not bytes.
 */
#include "serve/request_fields.hpp"

#include "foundation/utf8.hpp"
#include "json/in_place.hpp"

namespace qelt_core::serve {
namespace {

using json::detail::TextReader;
using json::detail::each_element;
using json::detail::each_member;

std::uint64_t char_count(std::string_view text) {
    std::uint64_t count = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is C3 A9, where C3
    // counts and A9 does not, giving 1. This holds only for valid UTF-8.
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// A string value at the cursor, read; any other value skipped. False on a syntax error.
bool read_string_or_skip(TextReader& r, std::optional<std::string_view>& out) {
    out.reset();
    if (r.peek_ws() != '"') return r.skip_value();
    r.eat();
    std::string_view text;
    if (!r.parse_string(text)) return false;
    out = text;
    return true;
}

// The characters of the last string "content" of one message; other values count nothing.
bool message_chars(TextReader& r, std::uint64_t& out) {
    out = 0;
    if (r.peek_ws() != '{') return r.skip_value();
    return each_member(r, [&](std::string_view key) {
        if (key != "content") return r.skip_value();
        std::optional<std::string_view> text;
        if (!read_string_or_skip(r, text)) return false;
        // Assigned, not added, so a repeated key replaces the earlier count: "abc" followed by a
        // number ends at 0, not 3.
        out = text ? char_count(*text) : 0;
        return true;
    });
}

bool messages_chars(TextReader& r, std::uint64_t& out) {
    // Starting from zero makes a second "messages" replace the first, even when it is not an
    // array.
    out = 0;
    if (r.peek_ws() != '[') return r.skip_value();
    return each_element(r, [&] {
        std::uint64_t chars = 0;
        if (!message_chars(r, chars)) return false;
        out += chars;
        return true;
    });
}

bool read_stream_flag(TextReader& r, bool& stream) {
    const int c = r.peek_ws();
    // Set before the value is checked, so a later "stream" that is not a boolean turns an earlier
    // true back to false.
    stream = c == 't';
    if (c != 't' && c != 'f') return r.skip_value();
    r.eat();
    return r.parse_ident(c == 't' ? "rue" : "alse");
}

bool scan_object(TextReader& r, RequestFields& fields) {
    fields.object = true;
    std::uint64_t messages = 0;
    std::uint64_t prompt = 0;
    const bool read = each_member(r, [&](std::string_view key) {
        if (key == "stream") return read_stream_flag(r, fields.stream);
        if (key == "messages") return messages_chars(r, messages);
        if (key != "model" && key != "prompt") return r.skip_value();
        // Compared before the value's read reuses the key's text.
        const bool model = key == "model";
        std::optional<std::string_view> text;
        if (!read_string_or_skip(r, text)) return false;
        // Copied into a string of its own because the view may point at text the reader reuses. A
        // value that is not a string clears an earlier model.
        if (model) fields.model = text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
        else prompt = text ? char_count(*text) : 0;
        return true;
    });
    if (!read) return false;
    // Summed only at the end, so a repeated "messages" or "prompt" replaces its own part and
    // leaves the other alone.
    fields.prompt_chars = messages + prompt;
    return true;
}

}  // namespace

std::optional<RequestFields> scan_request_fields(std::string_view body) {
    // The document reader refuses text that is not UTF-8 wherever it is; so does this.
    if (!is_valid_utf8(body)) return std::nullopt;
    TextReader r(body);
    RequestFields fields;
    // A body that is valid but not an object still succeeds, with `object` false and the other
    // fields at their defaults.
    const bool read = r.peek_ws() == '{' ? scan_object(r, fields) : r.skip_value();
    if (!read || !r.finish()) return std::nullopt;
    return fields;
}

RequestFields request_fields(const json::Value& body) {
    RequestFields fields;
    if (!body.is_object()) return fields;
    fields.object = true;
    // A value of the wrong type is treated as absent, here and for the fields below.
    if (const auto* model = body.find("model"); model && model->as_string()) fields.model = *model->as_string();
    if (const auto* stream = body.find("stream"); stream && stream->as_bool()) fields.stream = *stream->as_bool();
    if (const auto* messages = body.find("messages"); messages && messages->as_array()) {
        for (const auto& message : *messages->as_array()) {
            const auto* content = message.find("content");
            if (content && content->as_string()) fields.prompt_chars += char_count(*content->as_string());
        }
    }
    if (const auto* prompt = body.find("prompt"); prompt && prompt->as_string()) {
        fields.prompt_chars += char_count(*prompt->as_string());
    }
    return fields;
}

}  // namespace qelt_core::serve
