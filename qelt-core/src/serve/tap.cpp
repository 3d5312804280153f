#include "serve/tap.hpp"

#include <algorithm>

#include "foundation/utf8.hpp"
#include "json/json.hpp"
#include "serve/usage.hpp"

namespace qelt_core::serve {
namespace {

// What the copy of a body is given room for at once: a stream of a few hundred events then
// grows it a few times instead of a dozen.
constexpr std::size_t kCaptureStart = 16 * 1024;

double seconds_between(Clock::Instant from, Clock::Instant to) {
    return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

}  // namespace

bool detect_first_token(std::string_view lines) {
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string_view::npos) end = lines.size();
        std::string_view line = lines.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("data:")) continue;
        const auto data = trim_unicode_whitespace(line.substr(5));
        if (data.empty() || data == "[DONE]") continue;
        if (event_carries_text(data)) return true;
    }
    return false;
}

ResponseTap::ResponseTap(UsageContext usage, std::string location, Clock::Instant started_at,
                         Clock::WallTime requested_at, std::shared_ptr<const Clock> clock)
    : usage_(std::move(usage)),
      location_(std::move(location)),
      started_at_(started_at),
      requested_at_(requested_at),
      clock_(std::move(clock)) {}

ResponseTap::~ResponseTap() { finish(); }

void ResponseTap::observe(std::string_view piece) {
    if (!usage_.stream && !whole_ && capture_.empty()) {
        whole_ = piece.substr(0, kCaptureLimit);
        return;
    }
    before_read();
    if (capture_.capacity() < kCaptureStart) capture_.reserve(std::max(kCaptureStart, capture_.size() + piece.size()));
    if (capture_.size() < kCaptureLimit) capture_.append(piece.substr(0, kCaptureLimit - capture_.size()));
    if (usage_.stream && !first_token_at_ && scanned_ < kFirstTokenScanLimit) scan_for_first_token(piece);
}

void ResponseTap::before_read() {
    if (!whole_) return;
    capture_.assign(*whole_);
    whole_.reset();
}

namespace {

bool holds_first_token(std::string_view complete_lines) {
    return is_valid_utf8(complete_lines) && detect_first_token(complete_lines);
}

}  // namespace

void ResponseTap::scan_for_first_token(std::string_view piece) {
    std::string_view rest = piece.substr(0, kFirstTokenScanLimit - scanned_);
    scanned_ += rest.size();
    const auto found = [&] {
        first_token_at_ = clock_->now();
        std::string().swap(line_buffer_);
    };
    // A line an earlier piece left unfinished is completed in the copy and read there.
    if (!line_buffer_.empty()) {
        const auto newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            line_buffer_.append(rest);
            rest = {};
        } else {
            line_buffer_.append(rest.substr(0, newline + 1));
            rest.remove_prefix(newline + 1);
            if (holds_first_token(line_buffer_)) return found();
            line_buffer_.clear();
        }
    }
    // The piece's own complete lines are read where they lie (an engine writes an event in
    // one piece); only the line it leaves unfinished is copied.
    if (const auto last_newline = rest.rfind('\n'); last_newline != std::string_view::npos) {
        if (holds_first_token(rest.substr(0, last_newline + 1))) return found();
        rest.remove_prefix(last_newline + 1);
    }
    line_buffer_.append(rest);
    if (scanned_ >= kFirstTokenScanLimit) std::string().swap(line_buffer_);
}

ServeSample ResponseTap::counted(Clock::Instant now) const {
    // Invalid UTF-8 in the copy only costs the lines it is in: the JSON reader refuses them.
    const UsageCounts counts = extract_usage(whole_ ? *whole_ : std::string_view(capture_), usage_.stream);
    ServeSample sample;
    sample.prompt_tokens = counts.prompt_tokens;
    sample.completion_tokens = counts.completion_tokens;
    if (first_token_at_) sample.ttft_ms = seconds_between(started_at_, *first_token_at_) * 1000.0;
    sample.started_at = requested_at_;
    sample.token_source = std::string(counts.token_source);
    sample.duration_secs = seconds_between(started_at_, now);
    sample.prompt_length = usage_.prompt_length;
    sample.stream = usage_.stream;
    return sample;
}

ServeSample ResponseTap::sample(Clock::Instant now) const {
    ServeSample sample = counted(now);
    sample.model = usage_.model;
    sample.location = location_;
    return sample;
}

void ResponseTap::finish() {
    if (finished_) return;
    finished_ = true;
    if (usage_.outbox || usage_.usage_sender) {
        // The tap is done with its names: they move into the sample.
        ServeSample taken = counted(clock_->now());
        taken.model = std::move(usage_.model);
        taken.location = std::move(location_);
        if (usage_.outbox) usage_.outbox->offer(std::move(taken));
        else usage_.usage_sender->try_send(boost::system::error_code{}, std::move(taken));
    }
    whole_.reset();
    std::string().swap(capture_);
    std::string().swap(line_buffer_);
}

}  // namespace qelt_core::serve
