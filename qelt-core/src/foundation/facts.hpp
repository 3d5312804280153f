#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Probes of the machine the agent runs on. Each call reads the system afresh.
namespace qelt_core::facts {

using Ipv4 = std::array<std::uint8_t, 4>;

struct NetworkInterface {
    std::string name;
    std::vector<Ipv4> ipv4;
};

// The machine's interfaces with their IPv4 addresses, in the order the system lists them.
std::vector<NetworkInterface> network_interfaces();

// The total physical memory in bytes; none when the system does not tell.
std::optional<std::uint64_t> read_total_memory();

}  // namespace qelt_core::facts
