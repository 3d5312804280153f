#include "foundation/settings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "foundation/utf8.hpp"

namespace qelt_core {
namespace {

// Closes a socket descriptor on every path out.
class SocketFd {
public:
    explicit SocketFd(int fd) : fd_(fd) {}
    ~SocketFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

sockaddr_in ipv4_address(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    std::memcpy(&address.sin_addr.s_addr, octets.data(), 4);
    return address;
}

std::string dotted(const facts::Ipv4& octets) {
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

// The local address that the route to `target` would use; no packet is sent.
std::optional<facts::Ipv4> local_address_towards(facts::Ipv4 target) {
    SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    const sockaddr_in any = ipv4_address({0, 0, 0, 0}, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    const sockaddr_in peer = ipv4_address(target, 80);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return std::nullopt;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    if (local.ss_family != AF_INET) return std::nullopt;
    sockaddr_in local4{};
    std::memcpy(&local4, &local, sizeof local4);
    facts::Ipv4 octets{};
    std::memcpy(octets.data(), &local4.sin_addr.s_addr, 4);
    return octets;
}

bool is_private(const facts::Ipv4& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;  // also keeps long digit runs from overflowing
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t port_from_env(std::string_view name, std::uint16_t default_port) {
    const auto value = env_text(name);
    if (!value) return default_port;
    const auto trimmed = trim_unicode_whitespace(*value);
    if (trimmed.empty()) return default_port;
    if (auto port = parse_port_text(trimmed)) return *port;
    log::warn(kFactsTarget, "invalid port override, using default",
              {log::field("value", *value), log::field("default", default_port)});
    return default_port;
}

std::string serve_host_from_env() {
    auto value = env_text(kServeHostEnv);
    if (value && !value->empty()) return *value;
    return std::string(kDefaultServeHost);
}

std::string url_from_env(std::string_view name, std::string_view default_url) {
    auto value = env_text(name);
    std::string url = value && !value->empty() ? std::move(*value) : std::string(default_url);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

std::string version_check_url(std::string_view api_base_in_use) {
    return url_from_env(kVersionCheckUrlEnv, std::string(api_base_in_use) + std::string(kVersionCheckPath));
}

bool parse_flag_text(std::optional<std::string_view> text) {
    if (!text || !is_valid_utf8(*text)) return false;
    std::string word(trim_unicode_whitespace(*text));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool compact_tool_output_enabled() {
    // Asked for every forwarded request: the variable is looked at where it is, without a
    // copy of its name or of its text (parse_flag_text checks the text is UTF-8).
    static_assert(kCompactToolOutputEnv.data()[kCompactToolOutputEnv.size()] == '\0');
    const char* value = std::getenv(kCompactToolOutputEnv.data());
    return parse_flag_text(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool is_virtual_interface(std::string_view name) {
    static constexpr std::string_view kPrefixes[] = {"lo",  "docker", "br-", "veth", "virbr",
                                                     "cni", "tun",    "tap", "vmnet", "utun"};
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::optional<std::string> lowest_private_address(const std::vector<facts::NetworkInterface>& interfaces) {
    std::vector<facts::Ipv4> candidates;
    for (const auto& interface : interfaces) {
        if (is_virtual_interface(interface.name)) continue;
        for (const auto& address : interface.ipv4)
            if (is_private(address)) candidates.push_back(address);
    }
    if (candidates.empty()) return std::nullopt;
    return dotted(*std::min_element(candidates.begin(), candidates.end()));
}

std::optional<std::string> lan_address_detect() {
    if (auto advertised = env_text(kServeAdvertiseEnv); advertised && !advertised->empty()) return advertised;
    // Documentation-range first, so no real host is singled out; then a public resolver.
    constexpr facts::Ipv4 kProbeTargets[] = {{192, 0, 2, 1}, {1, 1, 1, 1}};
    for (const auto& target : kProbeTargets) {
        const auto local = local_address_towards(target);
        if (local && (*local)[0] != 127) return dotted(*local);
    }
    return lowest_private_address(facts::network_interfaces());
}

namespace {
constexpr std::chrono::milliseconds kPortCheckLimit{1000};

// A port in the range the kernel hands out for outgoing connections can be given to the
// probe's own socket, which then "connects" to itself although nothing listens there.
bool connected_to_itself(int fd, std::uint16_t port) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    return ntohs(local.sin_port) == port;
}

bool connection_refused(std::uint16_t port, std::chrono::milliseconds limit) {
    SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return false;
    const sockaddr_in loopback = ipv4_address({127, 0, 0, 1}, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0) {
        return connected_to_itself(fd.get(), port);
    }
    if (errno == ECONNREFUSED) return true;
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd.get(), POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    if (error == 0) return connected_to_itself(fd.get(), port);
    return error == ECONNREFUSED;
}
}  // namespace

Status ensure_port_free(std::uint16_t port, std::string_view process_name) {
    // Asked by connecting, not by binding: a server that marks its socket SO_REUSEPORT leaves
    // closed connections behind that refuse a plain bind for a minute or more, while the
    // server itself could listen again at once. Only a refusal proves that nothing listens;
    // any other answer, or none within the limit (a listener whose backlog is full lets a
    // connect wait), counts as taken.
    if (!connection_refused(port, kPortCheckLimit)) {
        return fail(CoreError::message(
            fmt::format("{} port {} is already in use by another process", process_name, port)));
    }
    return {};
}

std::string format_command_hint(std::string_view arguments) {
    return fmt::format("{} {}", kProgramName, arguments);
}

std::uint64_t unix_time_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::uint64_t total_memory_bytes() { return facts::read_total_memory().value_or(0); }

}  // namespace qelt_core
