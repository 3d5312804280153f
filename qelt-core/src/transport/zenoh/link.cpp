/*
 * Turns configured endpoint text into connected TCP or TLS links that carry length-prefixed
 * batches. An endpoint is parsed into a Locator first; connect_link then builds the matching
 * StreamLink, hands it to the caller's callback, resolves and connects its socket, and for TLS
 * finishes with the handshake. From then on one template serves both transports, reading through a
 * buffer it owns and writing bytes that append_framed has already prefixed. Network failures come
 * back as error values whose text starts with the locator and the step that failed.
 */
#include "transport/zenoh/link.hpp"

#include <cstring>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

namespace qelt_core::transport::zenoh {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so failures
// are handled where they occur.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Only system and generic codes hold errno values that IoError can translate. Codes from other
// categories, such as end of stream or TLS errors, number their values differently and supply
// their own message.
std::string describe(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return IoError::from_errno(ec.value()).text();
    }
    return ec.message();
}

CoreError link_error(const Locator& locator, std::string_view step, const boost::system::error_code& ec) {
    return CoreError::zenoh(fmt::format("{}: {}: {}", locator.text, step, describe(ec)));
}

// Reads and writes whole batches over a stream; Stream is a TCP socket or a TLS stream.
template <typename Stream>
class StreamLink final : public Link {
public:
    // The trailing arguments construct the stream: an executor for TCP, an executor and a TLS
    // context for TLS. `lowest` reaches the TCP socket beneath either one, so connecting and
    // closing need no separate code.
    template <typename... Args>
    StreamLink(Locator locator, std::function<tcp::socket&(Stream&)> lowest, Args&&... args)
        : stream_(std::forward<Args>(args)...), lowest_(std::move(lowest)), locator_(std::move(locator)) {}

    Stream& stream() { return stream_; }
    tcp::socket& socket() { return lowest_(stream_); }

    // Reads as much as the stream has into one buffer kept for the link's life and hands out
    // the batches found in it, so that a burst of small batches costs one read and none costs
    // an allocation.
    asio::awaitable<Result<wire::ByteView>> read_batch() override {
        // Allocated at the first read and left uninitialised, since nothing at or past end_ is
        // ever examined.
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer);
        while (true) {
            const std::size_t held = end_ - begin_;
            // Two bytes are needed to learn the length; once they are held, the target becomes the
            // whole batch. With prefix bytes 2C 01 the length is 300, so 302 bytes must be held
            // before the batch is handed out.
            std::size_t needed = 2;
            if (held >= 2) {
                const std::size_t length = buffer_[begin_] | (buffer_[begin_ + 1] << 8);
                if (length == 0) co_return fail(CoreError::zenoh(fmt::format("{}: empty batch", locator_.text)));
                needed = 2 + length;
                if (held >= needed) {
                    const wire::ByteView batch(buffer_.get() + begin_ + 2, length);
                    begin_ += needed;
                    // The next read may start at the front again: this batch is only good
                    // until then.
                    if (begin_ == end_) begin_ = end_ = 0;
                    co_return batch;
                }
            }
            // The rest of a batch that started near the end moves to the front first.
            if (kReadBuffer - begin_ < needed) {
                std::memmove(buffer_.get(), buffer_.get() + begin_, held);
                begin_ = 0;
                end_ = held;
            }
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_.get() + end_, kReadBuffer - end_),
                                                            use_tuple);
            if (ec) co_return fail(link_error(locator_, "read", ec));
            end_ += n;
        }
    }

    // Completes only when every byte is written or an error occurs. The caller keeps the bytes
    // alive until then and must not start a second write meanwhile, as one write may take several
    // partial sends that would interleave.
    asio::awaitable<Status> write(wire::ByteView framed) override {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(framed.data(), framed.size()), use_tuple);
        if (ec) co_return fail(link_error(locator_, "write", ec));
        co_return Status{};
    }

    // Acts on the TCP socket even under TLS, skipping the TLS closing exchange so that it never
    // waits for the peer. Errors are ignored because the connection may already be gone.
    void close() override {
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    const Locator& locator() const override { return locator_; }

private:
    // Room for two of the largest batches, so that a read never has less than one to fill.
    static constexpr std::size_t kReadBuffer = 2 * (2 + 0xFFFF);

    Stream stream_;
    std::function<tcp::socket&(Stream&)> lowest_;
    Locator locator_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t begin_ = 0;  // the first byte not yet handed out
    std::size_t end_ = 0;    // the end of what was read
};

using TcpLink = StreamLink<tcp::socket>;
using TlsLink = StreamLink<asio::ssl::stream<tcp::socket>>;

asio::awaitable<Status> connect_socket(tcp::socket& socket, const Locator& locator, bool& aborted) {
    tcp::resolver resolver(socket.get_executor());
    auto [ec, endpoints] = co_await resolver.async_resolve(locator.host, locator.port, use_tuple);
    if (aborted) co_return fail(CoreError::zenoh(fmt::format("{}: connection aborted", locator.text)));
    if (ec) co_return fail(link_error(locator, "resolve", ec));
    // Tries the resolved addresses in turn until one accepts; if none does, the error reported is
    // that of the last attempt.
    auto [ec2, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (ec2) co_return fail(link_error(locator, "connect", ec2));
    boost::system::error_code ignored;
    // Small batches should leave at once rather than wait to be merged with later data. A refusal
    // costs only latency, so it does not fail the connection.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return Status{};
}

}  // namespace

// For "tls/[::1]:7447" the first slash ends the protocol, the closing bracket is at index 4 of the
// remainder, and the result is host "::1" and port "7447".
Result<Locator> parse_locator(std::string_view endpoint) {
    const auto invalid = [&](std::string_view reason) {
        return fail(CoreError::zenoh(fmt::format("invalid locator '{}': {}", endpoint, reason)));
    };
    const auto slash = endpoint.find('/');
    if (slash == std::string_view::npos) return invalid("expected <protocol>/<host>:<port>");
    Locator locator;
    locator.text = std::string(endpoint);
    const auto protocol = endpoint.substr(0, slash);
    if (protocol == "tcp") {
        locator.protocol = Locator::Protocol::Tcp;
    } else if (protocol == "tls") {
        locator.protocol = Locator::Protocol::Tls;
    } else {
        return fail(CoreError::zenoh(fmt::format("unsupported locator protocol '{}' in '{}'", protocol, endpoint)));
    }
    auto address = endpoint.substr(slash + 1);
    if (address.find_first_of("?#") != std::string_view::npos) return invalid("locator parameters are not supported");
    std::string_view host;
    std::string_view port;
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
            return invalid("expected [<IPv6 address>]:<port>");
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        boost::system::error_code ec;
        asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return invalid("not an IPv6 address in brackets");
    } else {
        // Splitting at the last colon lets an unbracketed IPv6 address be recognised: "::1:7447"
        // leaves "::1" as host, which still holds a colon and is refused.
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return invalid("missing port");
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return invalid("IPv6 addresses must be written in brackets");
    }
    if (host.empty()) return invalid("missing host");
    // At most five digits and nothing else, so std::stoi below cannot throw; values such as 0 or
    // 70000 are left to the range check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
        return invalid("port must be a number from 1 to 65535");
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return invalid("port must be a number from 1 to 65535");
    locator.host = std::string(host);
    locator.port = std::string(port);
    return locator;
}

// The coroutine holds `locator` and `tls` by reference, so both must outlive it; the link keeps
// its own copy of the locator.
asio::awaitable<Result<std::shared_ptr<Link>>> connect_link(asio::any_io_executor executor, const Locator& locator,
                                                             const TlsSettings& tls,
                                                             std::function<void(std::shared_ptr<Link>)> on_link) {
    bool aborted = false;
    if (locator.protocol == Locator::Protocol::Tcp) {
        auto link = std::make_shared<TcpLink>(locator, [](tcp::socket& s) -> tcp::socket& { return s; }, executor);
        if (on_link) on_link(link);
        auto ok = co_await connect_socket(link->socket(), locator, aborted);
        if (!ok) co_return fail(ok.error());
        co_return std::shared_ptr<Link>(link);
    }

    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    // A configured file replaces the system trust store rather than adding to it.
    if (tls.root_ca_certificate) {
        context->load_verify_file(*tls.root_ca_certificate, ec);
        if (ec) {
            co_return fail(CoreError::zenoh(fmt::format("{}: cannot load the root certificate {}: {}", locator.text,
                                                        *tls.root_ca_certificate, describe(ec))));
        }
    } else {
        context->set_default_verify_paths(ec);
        if (ec) co_return fail(link_error(locator, "load the system trust store", ec));
    }
    // The context must outlive the stream: keep it in the deleter's capture.
    auto raw = new TlsLink(locator, [](asio::ssl::stream<tcp::socket>& s) -> tcp::socket& { return s.next_layer(); },
                           executor, *context);
    std::shared_ptr<TlsLink> link(raw, [context](TlsLink* p) { delete p; });
    if (on_link) on_link(link);
    auto& stream = link->stream();
    // Verification has to be set up before the handshake, which is when the router's certificate
    // is checked against the trusted authorities and against the host name.
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(locator.host));
    boost::system::error_code not_ip;
    asio::ip::make_address(locator.host, not_ip);
    // The server name extension carries DNS names, not addresses, so a host that parses as an IP
    // address is not sent. It goes out in the first handshake message and must be set before that.
    if (not_ip) SSL_set_tlsext_host_name(stream.native_handle(), locator.host.c_str());

    auto ok = co_await connect_socket(link->socket(), locator, aborted);
    if (!ok) co_return fail(ok.error());
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) co_return fail(link_error(locator, "TLS handshake", hec));
    co_return std::shared_ptr<Link>(link);
}

// The batch may hold at most 65535 bytes, the most the prefix can express. A batch of 300 bytes
// gets the prefix 2C 01.
void append_framed(wire::Bytes& out, wire::ByteView batch) {
    out.push_back(static_cast<std::uint8_t>(batch.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(batch.size() >> 8));
    out.insert(out.end(), batch.begin(), batch.end());
}

}  // namespace qelt_core::transport::zenoh
