#include "serve/request_fields.hpp"

#include "foundation/utf8.hpp"
#include "json/text_reader.hpp"

namespace qelt_core::serve {
namespace {

using json::detail::TextReader;

std::uint64_t char_count(std::string_view text) {
    std::uint64_t count = 0;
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
    r.eat();
    if (!r.enter()) return false;
    bool first = true;
    for (;;) {
        const int next = r.next_key(first);
        if (next < 0) return false;
        if (next == 0) break;
        std::string_view key;
        if (!r.parse_key(key)) return false;
        const bool content = key == "content";
        if (!r.object_colon()) return false;
        if (!content) {
            if (!r.skip_value()) return false;
            continue;
        }
        std::optional<std::string_view> text;
        if (!read_string_or_skip(r, text)) return false;
        out = text ? char_count(*text) : 0;
    }
    r.leave();
    return r.end_object();
}

bool messages_chars(TextReader& r, std::uint64_t& out) {
    out = 0;
    if (r.peek_ws() != '[') return r.skip_value();
    r.eat();
    if (!r.enter()) return false;
    bool first = true;
    for (;;) {
        const int next = r.next_element(first);
        if (next < 0) return false;
        if (next == 0) break;
        std::uint64_t chars = 0;
        if (!message_chars(r, chars)) return false;
        out += chars;
    }
    r.leave();
    return r.end_array();
}

bool scan_object(TextReader& r, RequestFields& fields) {
    r.eat();
    if (!r.enter()) return false;
    fields.object = true;
    std::uint64_t messages = 0;
    std::uint64_t prompt = 0;
    bool first = true;
    for (;;) {
        const int next = r.next_key(first);
        if (next < 0) return false;
        if (next == 0) break;
        std::string_view key_view;
        if (!r.parse_key(key_view)) return false;
        // The key's text lives in a scratch buffer that the next string read reuses.
        enum class Key { Model, Stream, Messages, Prompt, Other } key = Key::Other;
        if (key_view == "model") key = Key::Model;
        else if (key_view == "stream") key = Key::Stream;
        else if (key_view == "messages") key = Key::Messages;
        else if (key_view == "prompt") key = Key::Prompt;
        if (!r.object_colon()) return false;
        switch (key) {
            case Key::Model: {
                std::optional<std::string_view> text;
                if (!read_string_or_skip(r, text)) return false;
                fields.model = text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
                break;
            }
            case Key::Prompt: {
                std::optional<std::string_view> text;
                if (!read_string_or_skip(r, text)) return false;
                prompt = text ? char_count(*text) : 0;
                break;
            }
            case Key::Stream: {
                const int c = r.peek_ws();
                fields.stream = c == 't';
                if (c == 't' || c == 'f') {
                    r.eat();
                    if (!r.parse_ident(c == 't' ? "rue" : "alse")) return false;
                } else if (!r.skip_value()) {
                    return false;
                }
                break;
            }
            case Key::Messages:
                if (!messages_chars(r, messages)) return false;
                break;
            case Key::Other:
                if (!r.skip_value()) return false;
                break;
        }
    }
    r.leave();
    if (!r.end_object()) return false;
    fields.prompt_chars = messages + prompt;
    return true;
}

}  // namespace

std::optional<RequestFields> scan_request_fields(std::string_view body) {
    // The document reader refuses text that is not UTF-8 wherever it is; so does this.
    if (!is_valid_utf8(body)) return std::nullopt;
    TextReader r(body);
    RequestFields fields;
    const bool read = r.peek_ws() == '{' ? scan_object(r, fields) : r.skip_value();
    if (!read || !r.finish()) return std::nullopt;
    return fields;
}

RequestFields request_fields(const json::Value& body) {
    RequestFields fields;
    if (!body.is_object()) return fields;
    fields.object = true;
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
