#include "system/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/read_file.hpp"
#include "system/fd.hpp"

namespace qelt_core::system {
namespace {

std::optional<std::uint32_t> hex32(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:1F90": the address as the kernel printed its 32-bit words (each word the raw
// bytes of the address read as a native integer), then the port in hexadecimal.
std::optional<TcpEnd> parse_end(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view address = text.substr(0, colon);
    if (address.size() != 8 && address.size() != 32) return std::nullopt;
    TcpEnd end;
    end.v6 = address.size() == 32;
    for (std::size_t word = 0; word * 8 < address.size(); ++word) {
        const auto value = hex32(address.substr(word * 8, 8));
        if (!value) return std::nullopt;
        std::memcpy(end.address.data() + word * 4, &*value, 4);
    }
    const auto port = hex32(text.substr(colon + 1));
    if (!port || *port > 0xFFFF) return std::nullopt;
    end.port = static_cast<std::uint16_t>(*port);
    return end;
}

bool same_end(const TcpEnd& a, const TcpEnd& b) {
    if (a.v6 != b.v6 || a.port != b.port) return false;
    return std::memcmp(a.address.data(), b.address.data(), a.v6 ? 16 : 4) == 0;
}

// The blank-separated fields of one line.
std::string_view next_field(std::string_view& line) {
    const auto begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(begin);
    const auto end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// What the kernel said of one socket: its owner, or that there is no such socket.
struct DiagAnswer {
    std::optional<unsigned> uid;
};

// Asks the kernel about the one socket with these two ends, where the table would list every
// socket of the machine (a megabyte and more with thousands of connections open). None when
// the question could not be asked or answered (no socket diagnostics in this kernel, or a
// refusal), so that the table is read instead.
std::optional<DiagAnswer> ask_socket_diag(const TcpEnd& local, const TcpEnd& remote) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 request;
    } message{};
    message.head.nlmsg_len = sizeof message;
    message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.head.nlmsg_flags = NLM_F_REQUEST;
    message.head.nlmsg_seq = 1;
    auto& request = message.request;
    request.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    // The socket's own end is the source; ports and addresses in network order.
    request.id.idiag_sport = htons(local.port);
    request.id.idiag_dport = htons(remote.port);
    const std::size_t address_size = local.v6 ? 16 : 4;
    std::memcpy(request.id.idiag_src, local.address.data(), address_size);
    std::memcpy(request.id.idiag_dst, remote.address.data(), address_size);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent = ::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;
    // The kernel answers while it takes the request: the reply is queued by now, and a reply
    // that is not must not hold the caller's event loop.
    alignas(nlmsghdr) char reply[4096];
    ssize_t received = 0;
    do {
        received = ::recv(fd.get(), reply, sizeof reply, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return std::nullopt;
    // The messages of the reply, each read out by copy (the kernel aligns them to four bytes).
    std::size_t left = static_cast<std::size_t>(received);
    const char* at = reply;
    while (left >= sizeof(nlmsghdr)) {
        nlmsghdr head;
        std::memcpy(&head, at, sizeof head);
        if (head.nlmsg_len < sizeof head || head.nlmsg_len > left) break;
        const std::size_t payload = head.nlmsg_len - NLMSG_HDRLEN;
        const char* data = at + NLMSG_HDRLEN;
        if (head.nlmsg_type == NLMSG_ERROR) {
            if (payload < sizeof(nlmsgerr)) return std::nullopt;
            nlmsgerr error;
            std::memcpy(&error, data, sizeof error);
            if (error.error == -ENOENT) return DiagAnswer{};
            return std::nullopt;
        }
        if (head.nlmsg_type == SOCK_DIAG_BY_FAMILY && payload >= sizeof(inet_diag_msg)) {
            inet_diag_msg found;
            std::memcpy(&found, data, sizeof found);
            return DiagAnswer{found.idiag_uid};
        }
        const std::size_t step = NLMSG_ALIGN(head.nlmsg_len);
        if (step >= left) break;
        at += step;
        left -= step;
    }
    return std::nullopt;
}

}  // namespace

std::optional<unsigned> tcp_socket_owner_in(std::string_view table, const TcpEnd& local, const TcpEnd& remote) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."; the
    // first line names the columns.
    bool header = true;
    while (!table.empty()) {
        const auto feed = table.find('\n');
        std::string_view line = table.substr(0, feed);
        table.remove_prefix(feed == std::string_view::npos ? table.size() : feed + 1);
        if (std::exchange(header, false)) continue;
        std::string_view fields[8];
        for (auto& field : fields) field = next_field(line);
        if (fields[7].empty()) continue;
        const auto own = parse_end(fields[1]);
        const auto other = parse_end(fields[2]);
        if (!own || !other || !same_end(*own, local) || !same_end(*other, remote)) continue;
        unsigned uid = 0;
        const auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec != std::errc() || end != fields[7].data() + fields[7].size()) continue;
        return uid;
    }
    return std::nullopt;
}

std::optional<unsigned> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
    if (const auto answer = ask_socket_diag(local, remote)) return answer->uid;
    const auto table = read_whole_file(local.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) return std::nullopt;
    return tcp_socket_owner_in(*table, local, remote);
}

}  // namespace qelt_core::system
