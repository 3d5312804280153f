#include "serve/usage.hpp"

#include <string.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <boost/container/small_vector.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/utf8.hpp"
#include "json/in_place.hpp"

namespace qelt_core::serve {
namespace {

constexpr std::string_view kDataPrefix = "data:";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The event data of a line, when the line is a data line with something in it.
std::optional<std::string_view> event_data(std::string_view line) {
    if (!line.starts_with(kDataPrefix)) return std::nullopt;
    const std::string_view rest = trim_unicode_whitespace(line.substr(kDataPrefix.size()));
    if (rest.empty() || rest == "[DONE]") return std::nullopt;
    return rest;
}

// The first quote or backslash at or after `p`, else `end`. A reply's strings (its id, the
// generated text) are passed over sixteen bytes at a step rather than one.
const char* next_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        if (found) return p + __builtin_ctz(static_cast<unsigned>(found));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

// A line without its "\r".
std::string_view without_return(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Calls `each` with the lines of the text, first to last, as they lie in it.
template <typename Each>
void each_line(std::string_view text, Each each) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        each(without_return(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

// The lines of the text that hold `needle`, last to first, up to the first one that `found`
// takes. The text is searched as a whole (a stream of a few hundred events mostly holds the
// needle nowhere, or in its last events), not line by line.
template <typename Found>
void find_line_with_from_end(std::string_view text, std::string_view needle, Found found) {
    boost::container::small_vector<std::size_t, 8> places;
    for (std::size_t from = 0; from < text.size();) {
        const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
        if (!at) break;
        const auto place = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
        places.push_back(place);
        // One place per line: the line is read whole.
        const std::size_t line_end = text.find('\n', place);
        if (line_end == std::string_view::npos) break;
        from = line_end + 1;
    }
    for (auto place = places.rbegin(); place != places.rend(); ++place) {
        const std::size_t before = *place == 0 ? std::string_view::npos : text.rfind('\n', *place - 1);
        const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
        const std::size_t end = std::min(text.find('\n', *place), text.size());
        if (found(without_return(text.substr(start, end - start)))) return;
    }
}

// An event is read where it lies, without building its document: a stream has one per token,
// and the document of each would cost a dozen allocations. What is read gives what the
// document would: the whole text must be valid, and of a repeated key the last one counts.
using json::detail::TextReader;
using json::detail::each_element;
using json::detail::each_member;

// Whether the value next is a string with something in it; any other value is passed over.
template <typename Reader>
bool read_has_text(Reader& r, bool& out) {
    out = false;
    if (r.peek_ws() != '"') return r.skip_value();
    r.eat();
    std::string_view text;
    if (!r.parse_string(text)) return false;
    out = !text.empty();
    return true;
}

// One element of "choices": a non-empty "delta"."content" or "text".
template <typename Reader>
bool read_choice(Reader& r, bool& carries) {
    carries = false;
    if (r.peek_ws() != '{') return r.skip_value();
    bool delta_content = false;
    bool text = false;
    const bool read = each_member(r, [&](std::string_view key) {
        if (key == "text") return read_has_text(r, text);
        if (key != "delta") return r.skip_value();
        delta_content = false;
        if (r.peek_ws() != '{') return r.skip_value();
        return each_member(r, [&](std::string_view inner) {
            return inner == "content" ? read_has_text(r, delta_content) : r.skip_value();
        });
    });
    carries = delta_content || text;
    return read;
}

// The members of an event object (its brace next): whether one of its "choices" carries
// text, the last "choices" counting where the key repeats.
template <typename Reader>
bool read_event(Reader& r, bool& carries) {
    carries = false;
    return each_member(r, [&](std::string_view key) {
        if (key != "choices") return r.skip_value();
        carries = false;
        if (r.peek_ws() != '[') return r.skip_value();
        return each_element(r, [&] {
            bool choice = false;
            if (!read_choice(r, choice)) return false;
            carries = carries || choice;
            return true;
        });
    });
}

// The text of an event in the shape engines write (printable ASCII strings without escapes,
// plain numbers, little nesting), read with the document reader's container steps in one pass
// over its bytes. Whatever it takes as valid is a valid document and reads as the document
// reader reads it; anything else (an escape, a byte past ASCII, an exponent, a long number,
// deep nesting, a fault) fails here, for that reader to decide. A stream is counted by its
// events at its end, so their reading is what holds back the connection's next request.
class AsciiEventReader {
public:
    explicit AsciiEventReader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

    int peek_ws() {
        while (p_ < end_ && is_space(*p_)) ++p_;
        return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
    }
    void eat() { ++p_; }

    // Past this depth the document reader, with its own limit, decides.
    bool enter() { return --depth_left_ > 0; }
    void leave() { ++depth_left_; }

    // 1 for another entry (a key's quote next), 0 at the container's end, -1 on a fault; a
    // closing bracket after a comma is one.
    int next_key(bool& first) {
        const int c = next_entry(first, '}');
        return c <= 0 ? c : c == '"' ? 1 : -1;
    }
    int next_element(bool& first) {
        const int c = next_entry(first, ']');
        return c <= 0 ? c : c != ']' ? 1 : -1;
    }
    bool parse_key(std::string_view& out) {
        eat();
        return parse_string(out);
    }
    bool object_colon() { return step_past(':'); }
    bool end_object() { return step_past('}'); }
    bool end_array() { return step_past(']'); }
    bool finish() { return peek_ws() < 0; }

    // A string whose opening quote was passed: printable ASCII up to its closing quote.
    bool parse_string(std::string_view& out) {
        const char* start = p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x7f) return false;
            ++p_;
        }
        return false;
    }

    bool skip_value() {
        std::string_view ignored;
        switch (peek_ws()) {
            case '"': eat(); return parse_string(ignored);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case '{': return each_member(*this, [&](std::string_view) { return skip_value(); });
            case '[': return each_element(*this, [&] { return skip_value(); });
            default: return p_ < end_ && number();
        }
    }

private:
    // The byte that begins the container's next entry, past its comma: 0 where the container
    // closes with `close`, -1 where nothing can follow.
    int next_entry(bool& first, char close) {
        int c = peek_ws();
        if (c == close) return 0;
        if (!first) {
            if (c != ',') return -1;
            eat();
            c = peek_ws();
        }
        first = false;
        return c;
    }

    bool step_past(char c) {
        if (peek_ws() != static_cast<unsigned char>(c)) return false;
        eat();
        return true;
    }

    // -?(0|[1-9]d*)(.d+)? with at most 15 digits on either side: a number no reader refuses.
    bool number() {
        if (*p_ == '-') ++p_;
        const auto digits = [&] {
            const char* start = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return static_cast<std::size_t>(p_ - start);
        };
        const char* integer = p_;
        const std::size_t whole = digits();
        if (whole == 0 || whole > 15 || (whole > 1 && *integer == '0')) return false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            const std::size_t fraction = digits();
            if (fraction == 0 || fraction > 15) return false;
        }
        return p_ == end_ || (*p_ != 'e' && *p_ != 'E');
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    const char* p_;
    const char* end_;
    int depth_left_ = 32;
};

// The usage of a reply is read straight off its text: the rest of the document is only
// walked for its structure (brackets, strings, separators), not read token by token, and no
// value is built. On every valid document this gives what the document reader would; what it
// cannot settle cheaply (a key spelled with escapes) goes to that reader.
class UsageScan {
public:
    enum class Outcome { Read, Broken, Unsure };

    explicit UsageScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The usage of a document `{..., "usage": X, ...}` or `[X]`, X null or a usage record.
    Outcome read(std::optional<Usage>& usage) {
        usage.reset();
        const int c = peek();
        if (c == '{') {
            ++p_;
            bool seen = false;
            const Outcome members = each_member([&](std::string_view key) {
                if (key != "usage") return skip_value() ? Outcome::Read : Outcome::Broken;
                if (seen) return Outcome::Broken;  // a repeated key is a fault of the record
                seen = true;
                return read_usage(usage);
            });
            if (members != Outcome::Read) return members;
        } else if (c == '[') {
            ++p_;
            if (const Outcome element = read_usage(usage); element != Outcome::Read) return element;
            if (peek() != ']') return Outcome::Broken;
            ++p_;
        } else {
            return Outcome::Broken;
        }
        return peek() < 0 ? Outcome::Read : Outcome::Broken;
    }

private:

    // The next byte after white space, or -1 at the end.
    int peek() {
        while (p_ < end_ && is_space(*p_)) ++p_;
        return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
    }

    // A string at the cursor, quotes included; `escaped` when it holds a backslash.
    bool skip_string(bool& escaped) {
        ++p_;
        for (;;) {
            p_ = next_quote_or_backslash(p_, end_);
            if (p_ == end_) return false;
            if (*p_++ == '"') return true;
            escaped = true;
            if (p_ == end_) return false;
            ++p_;
        }
    }

    // Any value, by its structure only.
    bool skip_value() {
        const int c = peek();
        bool escaped = false;
        if (c == '"') return skip_string(escaped);
        if (c == '{' || c == '[') {
            std::size_t depth = 0;
            while (p_ < end_) {
                const char b = *p_;
                if (b == '"') {
                    if (!skip_string(escaped)) return false;
                    continue;
                }
                ++p_;
                if (b == '{' || b == '[') ++depth;
                if ((b == '}' || b == ']') && --depth == 0) return true;
            }
            return false;
        }
        const char* start = p_;
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !is_space(*p_)) ++p_;
        return p_ > start;
    }

    // The members of the object whose brace was just passed: `member(key)` reads each value.
    template <typename Member>
    Outcome each_member(Member&& member) {
        if (peek() == '}') {
            ++p_;
            return Outcome::Read;
        }
        for (;;) {
            if (peek() != '"') return Outcome::Broken;
            const char* key_start = p_ + 1;
            bool escaped = false;
            if (!skip_string(escaped)) return Outcome::Broken;
            if (escaped) return Outcome::Unsure;
            const std::string_view key(key_start, static_cast<std::size_t>(p_ - 1 - key_start));
            if (peek() != ':') return Outcome::Broken;
            ++p_;
            if (const Outcome value = member(key); value != Outcome::Read) return value;
            const int next = peek();
            if (next != ',' && next != '}') return Outcome::Broken;
            ++p_;
            if (next == '}') return Outcome::Read;
        }
    }

    // A count: a plain non-negative integer that fits 64 bits (a fraction, an exponent or a
    // sign make a number the record refuses).
    bool read_count(std::uint64_t& out) {
        peek();
        const char* start = p_;
        std::uint64_t value = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            value = value * 10 + digit;
            ++p_;
        }
        const std::size_t digits = static_cast<std::size_t>(p_ - start);
        if (digits == 0 || (digits > 1 && *start == '0')) return false;
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        out = value;
        return true;
    }

    // null, or the record in its object form (both counts required, once each) or its array
    // form (exactly the two counts).
    Outcome read_usage(std::optional<Usage>& usage) {
        const int c = peek();
        if (c == 'n') {
            if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return Outcome::Broken;
            p_ += 4;
            usage.reset();
            return Outcome::Read;
        }
        Usage read;
        if (c == '[') {
            ++p_;
            if (!read_count(read.prompt_tokens) || peek() != ',') return Outcome::Broken;
            ++p_;
            if (!read_count(read.completion_tokens) || peek() != ']') return Outcome::Broken;
            ++p_;
            usage = read;
            return Outcome::Read;
        }
        if (c != '{') return Outcome::Broken;
        ++p_;
        bool prompt = false;
        bool completion = false;
        const Outcome members = each_member([&](std::string_view key) {
            bool* seen = key == "prompt_tokens" ? &prompt : key == "completion_tokens" ? &completion : nullptr;
            if (!seen) return skip_value() ? Outcome::Read : Outcome::Broken;
            if (*seen) return Outcome::Broken;
            *seen = true;
            return read_count(key == "prompt_tokens" ? read.prompt_tokens : read.completion_tokens) ? Outcome::Read
                                                                                                    : Outcome::Broken;
        });
        if (members != Outcome::Read) return members;
        if (!prompt || !completion) return Outcome::Broken;
        usage = read;
        return Outcome::Read;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

std::optional<Usage> read_usage(std::string_view text) {
    std::optional<Usage> usage;
    switch (UsageScan(text).read(usage)) {
        case UsageScan::Outcome::Read: return usage;
        case UsageScan::Outcome::Broken: return std::nullopt;
        case UsageScan::Outcome::Unsure: break;
    }
    auto reply = parse_with_usage(text);
    return reply ? reply->usage : std::nullopt;
}

bool event_carries_text(std::string_view data) {
    {
        AsciiEventReader quick(data);
        if (quick.peek_ws() != '{') return false;
        bool carries = false;
        if (read_event(quick, carries) && quick.finish()) return carries;
    }
    // The document reader refuses text that is not UTF-8 wherever it is; so does this.
    if (!is_valid_utf8(data)) return false;
    TextReader r(data);
    if (r.peek_ws() != '{') return false;
    // Passed-over values count towards the nesting limit, as the document's values would.
    const auto attempt = r.begin_attempt();
    bool carries = false;
    const bool read = read_event(r, carries);
    const bool whole = r.end_attempt(attempt, read && r.finish());
    return whole && carries;
}

std::expected<WithUsage, json::JsonError> parse_with_usage(std::string_view body) {
    return json::from_json_text<WithUsage>(body);
}

UsageCounts extract_usage(std::string_view captured, bool streamed) {
    if (!streamed) {
        UsageCounts counts;
        if (const auto usage = read_usage(captured)) {
            counts.prompt_tokens = usage->prompt_tokens;
            counts.completion_tokens = usage->completion_tokens;
        }
        return counts;
    }
    // The lines are walked where they lie: a stream of a few hundred events would otherwise
    // cost a list of them, grown a dozen times.
    std::optional<UsageCounts> reported;
    // Only lines that hold the key are looked at, so their data holds it too.
    find_line_with_from_end(captured, "\"usage\"", [&](std::string_view line) {
        const auto data = event_data(line);
        if (!data) return false;
        if (const auto usage = read_usage(*data)) {
            reported = UsageCounts{usage->prompt_tokens, usage->completion_tokens, kTokenSourceUsage};
            return true;
        }
        return false;
    });
    if (reported) return *reported;
    // Engines open a stream with an event that only names the role and close it with one
    // that only gives the finish reason; neither is a generated token.
    std::uint64_t events = 0;
    each_line(captured, [&](std::string_view line) {
        if (const auto data = event_data(line); data && event_carries_text(*data)) ++events;
    });
    return UsageCounts{std::nullopt, events, kTokenSourceDeltaCount};
}

}  // namespace qelt_core::serve
