#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>

// One finished completion of the local serving API, as the serving gateway reports it to the
// daemon's main loop for the metrics and the serving-usage record.
namespace qelt_core::serve {

struct ServeSample {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<double> ttft_ms;  // time to the first token, milliseconds
    std::string model;              // the request's model, or the provider's for a cloud completion
    std::chrono::system_clock::time_point started_at;
    std::string token_source;  // "usage" or "delta_count"
    std::string location;      // "local", "peer" or "cloud"
    double duration_secs = 0;
    std::uint64_t prompt_length = 0;
    bool stream = false;

    bool operator==(const ServeSample&) const = default;
};

// Bounded at 64; the gateway offers with try_send and drops a sample when it is full.
inline constexpr std::size_t kServeSampleCapacity = 64;
using ServeSampleChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ServeSample)>;

}  // namespace qelt_core::serve
