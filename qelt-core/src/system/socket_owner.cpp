#include "system/socket_owner.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/read_file.hpp"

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
    const auto table = read_whole_file(local.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) return std::nullopt;
    return tcp_socket_owner_in(*table, local, remote);
}

}  // namespace qelt_core::system
