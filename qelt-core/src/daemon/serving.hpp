#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// How many served models this device can keep resident, and the URL its peers reach it at.
namespace qelt_core::daemon {

inline constexpr std::string_view kServingTarget = "qelt_core::daemon::serving";

// What the model sizing tells of one served model.
struct ModelSizing {
    std::uint64_t size_bytes = 0;
    // Memory the model's context needs, when its header says so.
    std::optional<std::uint64_t> context_bytes;
    std::optional<std::uint32_t> context;  // the context length; 4096 when unknown
    bool operator==(const ModelSizing&) const = default;
};

// The memory tier (1 below 16 GiB, 2 below 32 GiB, 3 from 32 GiB on), or 0 when the served
// models together need more than two thirds of `total_memory`. A model needs its size plus
// its context memory, or, without that figure, size × context / 20480 (a fifth of the size
// at the default context); every step saturates instead of wrapping.
std::uint8_t memory_fit_tier(std::span<const ModelSizing> models, std::uint64_t total_memory);

// The same with the machine's total memory. Blocking (it reads system information).
std::uint8_t memory_fit_tier(std::span<const ModelSizing> models);

// Which of the once-only serving warnings a daemon has given.
struct ServingWarnings {
    std::atomic<bool> overcommit{false};
    std::atomic<bool> no_address{false};
};

// The warning that the device serves more models than fit resident, logged at most once
// per daemon.
void log_serving_overcommit(ServingWarnings& warnings, std::size_t serving, std::uint8_t resident);

// The URL peers reach the serving gateway at: none unless it listens on the local network;
// "http://[addr]:port" for an IPv6 address, else "http://addr:port", from the advertised or
// detected LAN address. Without an address it warns once per daemon and gives none.
std::optional<std::string> advertise_url(ServingWarnings& warnings, bool lan_bound, std::uint16_t port);

}  // namespace qelt_core::daemon
