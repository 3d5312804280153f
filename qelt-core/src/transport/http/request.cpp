/*
 * Fills in request headers and bodies, wraps a callable as a streamed body, and reads the
 * Content-Range of a partial reply. The range parser is strict: malformed or contradictory values
 * give no result rather than a partly filled one.
 */
#include "transport/http/request.hpp"

#include <charconv>

#include <fmt/format.h>

namespace qelt_core::transport::http {

namespace {

class FunctionSource final : public BodySource {
public:
    FunctionSource(std::function<boost::asio::awaitable<Result<std::string>>()> next, std::optional<std::uint64_t> size)
        : next_(std::move(next)), size_(size) {}
    // When the callable is a coroutine lambda, its captures live in `next_`, so this object must
    // outlive the awaitable it returns.
    boost::asio::awaitable<Result<std::string>> next() override { return next_(); }
    std::optional<std::uint64_t> size() const override { return size_; }

private:
    std::function<boost::asio::awaitable<Result<std::string>>()> next_;
    std::optional<std::uint64_t> size_;
};

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` stops at the first non-digit, so the end check rejects "12x"; the error code
    // covers overflow and text without a leading digit, such as "-1".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::shared_ptr<BodySource> body_source(std::function<boost::asio::awaitable<Result<std::string>>()> next,
                                        std::optional<std::uint64_t> size) {
    return std::make_shared<FunctionSource>(std::move(next), size);
}

Request& Request::json_body(std::string text) {
    body = std::move(text);
    // Replaces a Content-Type set earlier, so a caller wanting another type must set it after this
    // call.
    headers.set("Content-Type", "application/json");
    return *this;
}

Request& Request::bearer(std::string_view token) {
    headers.set("Authorization", fmt::format("Bearer {}", token), true);
    return *this;
}

void set_resume_range(Request& request, std::uint64_t offset, std::optional<std::string> validator) {
    request.headers.set("Range", fmt::format("bytes={}-", offset));
    // Clears the validator of an earlier attempt, so that reusing the request without one does not
    // send a stale condition.
    request.headers.remove("If-Range");
    if (validator && !validator->empty()) request.headers.add("If-Range", std::move(*validator));
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = trim(value);
    constexpr std::string_view unit = "bytes ";
    if (value.size() < unit.size()) return std::nullopt;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        const char c = value[i];
        // Setting bit 0x20 turns 'B' (0x42) into 'b' (0x62), so the unit matches in either case.
        if ((c | 0x20) != unit[i] && !(unit[i] == ' ' && c == ' ')) return std::nullopt;
    }
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = parse_u64(trim(value.substr(0, dash)));
    auto last = parse_u64(trim(value.substr(dash + 1, slash - dash - 1)));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const auto complete = trim(value.substr(slash + 1));
    if (complete != "*") {
        range.complete_length = parse_u64(complete);
        // `last` is inclusive, so the complete length must exceed it: "bytes 500-999/1000" is
        // accepted, "bytes 500-1000/1000" is not. With "*" the length stays unset.
        if (!range.complete_length || *range.complete_length <= *last) return std::nullopt;
    }
    return range;
}

}  // namespace qelt_core::transport::http
