/*
 * Queries the system for network interfaces and memory, giving an empty list or none when the
 * query fails.
 */
#include "foundation/facts.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>

namespace qelt_core::facts {

std::vector<NetworkInterface> network_interfaces() {
    std::vector<NetworkInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_name) continue;
        // getifaddrs() lists an interface once per address, so entries are merged by name; an
        // interface without IPv4 stays, with an empty list. The pointer is good for this round
        // only, as emplace_back() may move the elements.
        NetworkInterface* entry = nullptr;
        for (auto& known : out)
            if (known.name == it->ifa_name) entry = &known;
        if (!entry) entry = &out.emplace_back(NetworkInterface{it->ifa_name, {}});
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in address{};
            std::memcpy(&address, it->ifa_addr, sizeof address);
            Ipv4 octets{};
            std::memcpy(octets.data(), &address.sin_addr.s_addr, 4);  // network order: first octet first
            entry->ipv4.push_back(octets);
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<std::uint64_t> read_total_memory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    // totalram counts units of mem_unit bytes; widening first avoids a 32-bit overflow.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace qelt_core::facts
