#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "transport/zenoh/wire.hpp"

namespace qelt_core::transport::zenoh {

struct Locator {
    enum class Protocol { Tcp, Tls };
    Protocol protocol = Protocol::Tcp;
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    std::string port;
    std::string text;  // as configured
};

// Reads "tcp/<host>:<port>" and "tls/<host>:<port>" (IPv6 hosts in brackets). Failure (zenoh
// kind): "unsupported locator protocol '{}' in '{}'" or "invalid locator '{}': {reason}".
Result<Locator> parse_locator(std::string_view endpoint);

// One stream link to a router carrying batches behind their 16-bit little-endian length.
class Link {
public:
    virtual ~Link() = default;
    // Reads one batch (without its length prefix). A batch of length 0 is refused. The bytes
    // stay valid until the next read_batch() or close().
    virtual boost::asio::awaitable<Result<wire::ByteView>> read_batch() = 0;
    // Writes bytes that already hold their length prefixes.
    virtual boost::asio::awaitable<Status> write(wire::ByteView framed) = 0;
    // Ends the link at once; pending reads and writes complete with an error.
    virtual void close() = 0;
    virtual const Locator& locator() const = 0;
};

struct TlsSettings {
    std::optional<std::string> root_ca_certificate;  // PEM file; system trust store when absent
};

// Resolves and connects (and for TLS, handshakes with host-name verification). Not bounded
// in time by itself: the caller aborts it through `on_link` (called with the link as soon as
// its socket exists, before connecting), whose close() ends every pending step.
boost::asio::awaitable<Result<std::shared_ptr<Link>>> connect_link(
    boost::asio::any_io_executor executor, const Locator& locator, const TlsSettings& tls,
    std::function<void(std::shared_ptr<Link>)> on_link);

// Appends `batch` behind its 16-bit little-endian length.
void append_framed(wire::Bytes& out, wire::ByteView batch);

}  // namespace qelt_core::transport::zenoh
