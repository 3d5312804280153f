#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Which local user holds a TCP connection, from the kernel's socket table.
namespace qelt_core::system {

// One end of a TCP connection: an IPv4 address in the first four bytes (`v6` false), or an
// IPv6 address; the port in host order.
struct TcpEnd {
    std::array<unsigned char, 16> address{};
    bool v6 = false;
    std::uint16_t port = 0;
};

// The uid owning the TCP socket of this machine whose own end is `local` and whose other end
// is `remote` (for a loopback client of a server of ours: local = the client's end, remote =
// the server's): asked of the kernel for that one socket, or where it cannot be asked read
// from /proc/net/tcp or /proc/net/tcp6. None when there is no such socket (it closed
// meanwhile, or belongs to another network namespace).
std::optional<unsigned> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote);

// The same lookup over the text of one such table.
std::optional<unsigned> tcp_socket_owner_in(std::string_view table, const TcpEnd& local, const TcpEnd& remote);

}  // namespace qelt_core::system
