#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// What one client may hold of the serving gateway. A local API that any program on the
// machine, and with peer serving any device on the network, can reach must not be tied up
// by a client that connects and says nothing, sends forever, or opens connections by the
// thousand.
namespace qelt_core::serve {

struct ServeLimits {
    // From the first byte of a request to the end of its head.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
    // A kept-alive connection with no request in flight, and a fresh one before its first byte.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    // Reading a whole request body.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(120)};
    // Each write of a reply: a client that stops reading is dropped after this long.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(120)};
    // Open connections in all; past it new ones are closed at once.
    std::size_t max_connections = 16384;
    // Open connections of one remote address; loopback clients are counted in the total only.
    std::size_t max_connections_per_client = 64;
    // The largest request body; a larger one is answered 413.
    std::uint64_t body_limit = 32ull * 1024 * 1024;
    // Pause after a failed accept (descriptors or memory exhausted) before the next one.
    std::chrono::milliseconds accept_retry{std::chrono::milliseconds(100)};
    // Peer serving on but serving loopback: how often the all-interfaces bind is tried again.
    std::chrono::milliseconds lan_retry{std::chrono::seconds(30)};
    // After a failed rebind: the wait before the next attempt.
    std::chrono::milliseconds bind_retry{std::chrono::seconds(5)};
};

}  // namespace qelt_core::serve
