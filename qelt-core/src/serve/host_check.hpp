#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

// A page on any web site can make a browser send requests to this machine under a host name
// it controls that resolves to 127.0.0.1 (DNS rebinding). Such a request comes from loopback
// but names the foreign host in its Host header, which is what tells it apart.
namespace qelt_core::serve {

// True when the Host value, with or without a port, is "localhost", a loopback address
// (127.0.0.0/8, [::1]) or an IPv4 address of one of this machine's interfaces.
bool host_names_this_machine(std::string_view host);

// The IPv4 or IPv6 address the text spells (an IPv6 one with its scope, if any), as
// boost::asio::ip::make_address reads it, but parsed as the one family it can be: only an IPv6
// address holds a ':'.
std::optional<boost::asio::ip::address> address_of_text(std::string_view text);

}  // namespace qelt_core::serve
