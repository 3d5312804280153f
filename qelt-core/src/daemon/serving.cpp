/*
 * Weighs the memory the served models need against two thirds of the machine's total, and builds
 * the URL peers are given for the gateway. The sizing sums each model's need with saturating
 * arithmetic, so an absurd figure ends up over budget instead of wrapping to a small one. The two
 * warnings share nothing but the flags in ServingWarnings, which are set here and not cleared.
 */
#include "daemon/serving.hpp"

#include <atomic>
#include <limits>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/settings.hpp"

namespace qelt_core::daemon {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = 1024ull * 1024ull * 1024ull;
constexpr std::uint32_t kDefaultContext = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint8_t memory_tier(std::uint64_t total) {
    if (total < 16 * kGiB) return 1;
    if (total < 32 * kGiB) return 2;
    return 3;
}

bool is_ipv6_address(const std::string& text) {
    // The plain literal only: a zone suffix ("%eth0") does not belong in a URL's host.
    if (text.find('%') != std::string::npos) return false;
    // With an error code the parser reports bad text instead of throwing, so an IPv4 address or a
    // host name simply answers false.
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(text, ec);
    return !ec;
}

}  // namespace

std::uint8_t memory_fit_tier(std::span<const ModelSizing> models, std::uint64_t total_memory) {
    std::uint64_t sum = 0;
    for (const ModelSizing& m : models) {
        // A 4 GiB model with context 8192 and no context figure adds 4 × 8192 / 20480 = 1.6 GiB.
        // Two of them need 11.2 GiB, over the 10.67 GiB budget of a 16 GiB machine, so the answer
        // is 0; one alone gives tier 2.
        const std::uint64_t extra =
            m.context_bytes ? *m.context_bytes
                            : saturating_mul(m.size_bytes, m.context.value_or(kDefaultContext)) / 20480;
        sum = saturating_add(sum, saturating_add(m.size_bytes, extra));
    }
    // Dividing first keeps the doubling from overflowing. An empty list sums to 0 and so gets the
    // plain tier.
    const std::uint64_t budget = (total_memory / 3) * 2;
    return sum > budget ? 0 : memory_tier(total_memory);
}

std::uint8_t memory_fit_tier(std::span<const ModelSizing> models) {
    return memory_fit_tier(models, total_memory_bytes());
}

void log_serving_overcommit(ServingWarnings& warnings, std::size_t serving, std::uint8_t resident) {
    // The exchange sets the flag and reads its old value in one step, so of two concurrent callers
    // one logs.
    if (warnings.overcommit.exchange(true)) return;
    log::warn(kServingTarget,
              "serving more models than fit resident (by count or memory); offering none to peers so an inbound "
              "request cannot evict the model in use. Serve fewer or smaller models to offer them to peers.",
              {log::field("serving", serving), log::field("resident", static_cast<unsigned>(resident))});
}

std::optional<std::string> advertise_url(ServingWarnings& warnings, bool lan_bound, std::uint16_t port) {
    if (!lan_bound) return std::nullopt;
    if (auto address = lan_address_detect()) {
        if (is_ipv6_address(*address)) return fmt::format("http://[{}]:{}", *address, port);
        return fmt::format("http://{}:{}", *address, port);
    }
    if (!warnings.no_address.exchange(true)) {
        log::warn(kServingTarget,
                  "peer serving is on but no LAN address resolved to advertise; this device will not be routable "
                  "as a peer. Set QELT_SERVE_ADVERTISE=<lan-ip>.");
    }
    return std::nullopt;
}

}  // namespace qelt_core::daemon
