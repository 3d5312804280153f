#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.hpp"
#include "serve/sample_outbox.hpp"
#include "serve/serve_sample.hpp"

// The look the gateway takes at a served completion while relaying it: the body for the token
// counts (in place when it came in one piece, else a bounded copy), the first generated text of a streamed reply for the time to first
// token, and one usage sample for the daemon when the reply ends or is dropped.
namespace qelt_core::serve {

inline constexpr std::size_t kCaptureLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kFirstTokenScanLimit = 64 * 1024;

// What a completion is accounted under.
struct UsageContext {
    std::string model;
    std::shared_ptr<ServeSampleChannel> usage_sender;
    std::uint64_t prompt_length = 0;
    bool stream = false;
    // The sender's event loop's way to the channel; without it the sample goes straight in.
    std::shared_ptr<SampleOutbox> outbox;
};

// True when some "data:" line of the complete lines carries a chunk whose choices hold a
// non-empty "delta"."content" or "text".
bool detect_first_token(std::string_view lines);

class ResponseTap {
public:
    ResponseTap(UsageContext usage, std::string location, Clock::Instant started_at, Clock::WallTime requested_at,
                std::shared_ptr<const Clock> clock);
    ResponseTap(const ResponseTap&) = delete;
    ResponseTap& operator=(const ResponseTap&) = delete;
    // Finishes when it has not been finished: a reply the client dropped is still counted.
    ~ResponseTap();

    // Looks at one piece of the relayed body; never changes it. The whole body of a reply that
    // is not streamed may come as one piece: it is then only pointed at, and must stay where it
    // is until before_read() or finish().
    void observe(std::string_view piece);
    // Said before the buffer the pieces lie in is read into again: what the tap still needs of
    // them is copied now.
    void before_read();
    // Sends the sample without waiting; a full or closed channel drops it. Runs once.
    void finish();

    // The sample finish() sends, for the moment `now`.
    ServeSample sample(Clock::Instant now) const;

private:
    // sample() without the model and the location.
    ServeSample counted(Clock::Instant now) const;
    void scan_for_first_token(std::string_view piece);

    UsageContext usage_;
    std::string location_;
    Clock::Instant started_at_;
    Clock::WallTime requested_at_;
    std::shared_ptr<const Clock> clock_;
    std::string capture_;
    // The body of a reply that is not streamed as long as it came in one piece, where it lies.
    std::optional<std::string_view> whole_;
    std::string line_buffer_;
    std::size_t scanned_ = 0;
    std::optional<Clock::Instant> first_token_at_;
    bool finished_ = false;
};

}  // namespace qelt_core::serve
