/*
 * Decides whether a Host value names this machine, working on text and local interface addresses
 * with no name lookup. The value is first cut down to its host part, which is compared with
 * "localhost" and otherwise parsed as an address and matched against loopback and the interfaces.
 * Whatever fails to split or parse counts as foreign.
 */
#include "serve/host_check.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "foundation/facts.hpp"
#include "transport/http/headers.hpp"

namespace qelt_core::serve {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of a Host value; none when the value is malformed.
std::optional<std::string_view> host_part(std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto rest = host.substr(close + 1);
        // After the bracket only nothing or a colon with digits may follow: "[::1]:8100" closes at
        // index 4 and yields "::1".
        if (!rest.empty() && !(rest.starts_with(':') && all_digits(rest.substr(1)))) return std::nullopt;
        return host.substr(1, close - 1);
    }
    const auto colon = host.find(':');
    if (colon == std::string_view::npos) return host;
    // An IPv6 address without brackets ends here: "::1" splits at its first colon and leaves ":1",
    // which is not all digits. An empty port is refused too.
    if (!all_digits(host.substr(colon + 1))) return std::nullopt;
    return host.substr(0, colon);
}

bool is_interface_address(const boost::asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    for (const auto& interface : facts::network_interfaces()) {
        for (const auto& own : interface.ipv4) {
            if (std::equal(own.begin(), own.end(), bytes.begin())) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<boost::asio::ip::address> address_of_text(std::string_view text) {
    // A text of its own: the parse reads up to a NUL, as make_address does.
    const std::string terminated(text);
    // Ends at the first NUL like the parse, so the family is chosen from the same characters.
    const std::string_view read(terminated.c_str());
    boost::system::error_code ec;
    if (read.find(':') != std::string_view::npos) {
        const auto v6 = boost::asio::ip::make_address_v6(terminated, ec);
        if (ec) return std::nullopt;
        return boost::asio::ip::address(v6);
    }
    const auto v4 = boost::asio::ip::make_address_v4(terminated, ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(v4);
}

bool host_names_this_machine(std::string_view value) {
    const auto host = host_part(value);
    if (!host || host->empty()) return false;
    if (transport::http::iequals(*host, "localhost")) return true;
    const auto address = address_of_text(*host);
    if (!address) return false;
    if (address->is_v6()) return address->to_v6() == boost::asio::ip::address_v6::loopback();
    const auto v4 = address->to_v4();
    return v4.to_bytes()[0] == 127 || is_interface_address(v4);
}

}  // namespace qelt_core::serve
