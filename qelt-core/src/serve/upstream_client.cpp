#include "serve/upstream_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "serve/api.hpp"
#include "serve/deadline.hpp"
#include "serve/draining_read.hpp"
#include "serve/header_lookup.hpp"
#include "serve/number_text.hpp"

namespace qelt_core::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace http = transport::http;
using asio::ip::tcp;
// Constant texts are appended with their length: an append of a bare literal measures it on
// every request.
using namespace std::string_view_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What one read takes from the socket: a completion, or a few events of a stream.
constexpr std::size_t kReadSize = 16 * 1024;
// A connection back in the pool for less than this is taken without a look at its socket: an
// engine closes a kept-alive connection after seconds, not at once, and one it did close all
// the same fails before any reply byte, which sends the request once more on a fresh one.
constexpr std::chrono::milliseconds kTrustedIdle{1000};

// A body that keeps no bytes: each piece the parser finds is left where it lies, in the
// connection's read buffer, and only pointed at until the next read.
struct ViewBody {
    struct value_type {
        std::string_view piece;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            ec = {};
            // The read buffer is one flat block: the sequence is a single buffer.
            const auto first = *asio::buffer_sequence_begin(buffers);
            body_.piece = std::string_view(static_cast<const char*>(first.data()), first.size());
            return first.size();
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// The reply head's fields live in their connection's space (UpstreamLink::fields).
using FieldsAllocator = HeaderAllocator<char>;
using ReplyParser = bhttp::response_parser<ViewBody, FieldsAllocator>;

// Parts of a URL, pointing into its text.
struct Destination {
    std::string_view host;  // without brackets
    std::string_view port;
    std::string_view target;  // a target of a query only is sent after a "/"
    std::string_view host_header;  // as the URL spells it, port included
};

// Where the text first holds one of the bytes (npos: nowhere), in one look at each of its
// bytes: find_first_of searches its set anew for every byte of the text, a call each.
template <char... Bytes>
std::size_t find_any(std::string_view text) {
    const auto at = std::find_if(text.begin(), text.end(), [](char c) { return ((c == Bytes) || ...); });
    return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

template <char... Bytes>
bool holds_any(std::string_view text) {
    return find_any<Bytes...>(text) != std::string_view::npos;
}

std::optional<Destination> parse_destination(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() || !beast::iequals(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
    url.remove_prefix(kScheme.size());
    const auto slash = find_any<'/', '?'>(url);
    std::string_view authority = url.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    Destination out;
    out.host_header = authority;
    std::string_view host = authority;
    std::string_view port = "80";
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return std::nullopt;
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (host.empty() || ec != std::errc{} || end != port.data() + port.size() || number == 0 || number > 65535) {
        return std::nullopt;
    }
    out.host = host;
    out.port = port;
    out.target = target;
    return out;
}

CoreError send_error(std::string_view url, std::string_view what) {
    return CoreError::message(fmt::format("error sending request for url ({}): {}", url, what));
}

// A kept-alive connection without the header bytes of a reply: closed by the peer (a read of
// nothing) or holding stray bytes, it is of no use for the next request.
bool still_usable(tcp::socket& socket) {
    char byte = 0;
    boost::system::error_code ec;
    // The socket does not block: nothing to read is the one good answer.
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

namespace detail {

// One connection to one destination, with its read buffer and time limit.
struct UpstreamLink {
    // Made where the exchange record is complete, so that a failed construction can let it go.
    UpstreamLink(const asio::any_io_executor& executor, std::string key_, std::chrono::milliseconds shortest);

    tcp::socket socket;
    ConnectionDeadline deadline;
    beast::flat_buffer buffer;
    std::string key;
    std::chrono::steady_clock::time_point idle_since;
    // What each exchange on this connection needs anew, kept from one to the next so that a
    // kept-alive connection sends and reads without the heap: its request's head and URL,
    // and the space its reply's header fields are parsed into, as a request's are (a head of
    // the usual size fits; a larger one takes the rest from the heap).
    std::string head;
    std::string url;
    HeaderArena fields;
    // The record of its exchanges, kept while the connection waits for the next one.
    std::unique_ptr<UpstreamExchange> exchange;
    // Where it goes back after an exchange that leaves it usable.
    std::weak_ptr<UpstreamPool> pool;

    ~UpstreamLink();
};

class UpstreamPool : public std::enable_shared_from_this<UpstreamPool> {
public:
    UpstreamPool(asio::any_io_executor executor, UpstreamClientOptions options)
        : executor_(std::move(executor)), options_(options) {}

    // A kept connection to `key` that is still open, if any.
    std::unique_ptr<UpstreamLink> take(const std::string& key) {
        const auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& links = it->second;
        while (!links.empty()) {
            auto link = std::move(links.back());
            links.pop_back();
            --idle_count_;
            if (std::chrono::steady_clock::now() - link->idle_since < kTrustedIdle || still_usable(link->socket)) {
                return link;
            }
        }
        return nullptr;
    }

    void put_back(std::unique_ptr<UpstreamLink> link) {
        auto& links = idle_[link->key];
        if (links.size() >= options_.idle_per_destination) return;
        link->deadline.expires_never();
        link->idle_since = std::chrono::steady_clock::now();
        links.push_back(std::move(link));
        ++idle_count_;
    }

    std::unique_ptr<UpstreamLink> fresh(std::string key) {
        auto link = std::make_unique<UpstreamLink>(executor_, std::move(key),
                                                   std::min(options_.connect_timeout, options_.timeout));
        link->pool = weak_from_this();
        return link;
    }

    const UpstreamClientOptions& options() const { return options_; }
    const asio::any_io_executor& executor() const { return executor_; }
    std::size_t idle_count() const { return idle_count_; }

private:
    asio::any_io_executor executor_;
    UpstreamClientOptions options_;
    std::unordered_map<std::string, std::vector<std::unique_ptr<UpstreamLink>>> idle_;
    std::size_t idle_count_ = 0;
};

// One request and its reply on one connection.
class UpstreamExchange {
    // The next piece the buffer holds (an empty view at the end of the body); none when more
    // has to be read first, or when the bytes are broken (`failure`).
    std::optional<std::string_view> from_buffer(boost::system::error_code& failure) {
        body_taken_ = true;
        if (relaying_) return relayed_from_buffer(failure);
        for (;;) {
            if (parser_->is_done()) return body_end();
            if (link_->buffer.size() == 0) return std::nullopt;
            std::size_t used = 0;
            bool more = false;
            if (!feed(used, more, failure)) return std::nullopt;
            if (const auto piece = parser_->get().body().piece; !piece.empty()) {
                last_data_ = piece;
                return piece;
            }
            if (more || used == 0) return std::nullopt;
        }
    }

    // Hands what the buffer holds to the parser once and consumes what it took (`used`);
    // `more` when it needs more than is there. False when the bytes are broken (`failure`).
    bool feed(std::size_t& used, bool& more, boost::system::error_code& failure) {
        boost::system::error_code ec;
        parser_->get().body().piece = {};
        used = parser_->put(link_->buffer.data(), ec);
        link_->buffer.consume(used);
        if (ec && ec != bhttp::error::need_more) {
            failure = ec;
            return false;
        }
        more = static_cast<bool>(ec);
        return true;
    }

    std::string_view body_end() {
        link_->deadline.expires_never();
        last_data_ = {};
        return {};
    }

    // from_buffer() for chunks relayed as they came. The parser still checks every byte and
    // finds each chunk's data, which is what last_data() points at; the piece is the same
    // bytes with the chunk head before them and, once it is in, the line break after them
    // (which the parser reads only as a part of the next head). What the parser took lies
    // in the buffer as it was until the next read, so a head and its data are one piece.
    std::optional<std::string_view> relayed_from_buffer(boost::system::error_code& failure) {
        if (head_pending_) {
            if (head_handed_) return std::nullopt;
            head_pending_ = false;
            head_handed_ = true;
            last_data_ = {};
            return std::string_view(own_head_);
        }
        // A chunk head taken in this call, to go out with the data after it.
        std::string_view framing;
        for (;;) {
            if (parser_->is_done()) return body_end();
            if (link_->buffer.size() == 0) break;
            const auto* at = static_cast<const char*>(link_->buffer.data().data());
            std::size_t used = 0;
            bool more = false;
            if (!feed(used, more, failure)) return std::nullopt;
            if (more || used == 0) break;
            const std::string_view taken(at, used);
            if (const auto data = parser_->get().body().piece; !data.empty()) {
                chunk_left_ -= data.size();
                std::size_t size = framing.size() + data.size();
                if (chunk_left_ == 0 && link_->buffer.size() >= 2 &&
                    std::string_view(static_cast<const char*>(link_->buffer.data().data()), 2) == "\r\n") {
                    size += 2;
                    break_passed_ = true;
                }
                last_data_ = data;
                return std::string_view(framing.empty() ? data.data() : framing.data(), size);
            }
            // A head: of a chunk, or the last one with its trailers. After a chunk it starts
            // with that chunk's line break, which may have gone out already.
            const bool after_chunk = in_chunks_;
            const bool break_owed = after_chunk && !break_passed_;
            const std::string_view head = after_chunk ? taken.substr(2) : taken;
            const std::string_view wire = break_owed ? taken : head;
            in_chunks_ = true;
            break_passed_ = false;
            last_data_ = {};
            if (parser_->is_done()) {
                // Trailers and extensions of the last chunk are not relayed.
                if (head == "0\r\n\r\n") return wire;
                return break_owed ? std::string_view("\r\n0\r\n\r\n") : std::string_view("0\r\n\r\n");
            }
            const std::size_t digits = std::min(head.find_first_not_of("0123456789abcdefABCDEF"), head.size());
            std::uint64_t size = 0;
            std::from_chars(head.data(), head.data() + digits, size, 16);
            chunk_left_ = size;
            if (head.size() == digits + 2) {
                framing = wire;
                continue;
            }
            // A head with extensions goes out bare, in a text of our own, which stays as it is
            // until the next next_view(): a second one waits for that.
            own_head_.clear();
            if (break_owed) own_head_ += "\r\n"sv;
            append_number(own_head_, size, 16);
            own_head_ += "\r\n"sv;
            if (head_handed_) {
                head_pending_ = true;
                return std::nullopt;
            }
            head_handed_ = true;
            return std::string_view(own_head_);
        }
        // A head whose data is still to come goes out now: the next read may overwrite it.
        if (!framing.empty()) return framing;
        return std::nullopt;
    }

public:
    // Starts an exchange on `link`, in the record the connection kept from its last one when
    // it has one: a kept-alive connection's exchange then takes nothing from the heap.
    static ExchangeHandle begin(std::unique_ptr<UpstreamLink> link) {
        std::unique_ptr<UpstreamExchange> exchange =
            link->exchange ? std::move(link->exchange) : std::make_unique<UpstreamExchange>();
        exchange->start(std::move(link));
        return ExchangeHandle(exchange.release());
    }

    // Ends the exchange: its connection goes back to the pool, keeping this record, when the
    // reply was read to its end and the connection may carry another; else both go.
    static void end(UpstreamExchange* exchange) noexcept {
        std::unique_ptr<UpstreamExchange> owned(exchange);
        std::unique_ptr<UpstreamLink> link = std::move(exchange->link_);
        const bool reusable = exchange->parser_->is_done() && exchange->parser_->keep_alive() &&
                              link->buffer.size() == 0 && !link->deadline.expired();
        // Its fields are in the connection's space.
        exchange->parser_.reset();
        if (reusable) {
            if (auto pool = link->pool.lock()) {
                link->exchange = std::move(owned);
                pool->put_back(std::move(link));
                return;
            }
        }
        boost::system::error_code ignored;
        link->socket.close(ignored);
    }

    // Takes what the buffer holds of the head: none when more has to be read first (through
    // read_more()), else how it ended (no error: the head is in). `got_bytes` tells whether
    // anything of a reply arrived at all (a kept-alive connection that was closed yields
    // nothing). The reads are awaited in the sender's frame, not in a coroutine of their own.
    std::optional<boost::system::error_code> take_head(bool& got_bytes) {
        while (link_->buffer.size() > 0) {
            got_bytes = true;
            boost::system::error_code ec;
            const std::size_t used = parser_->put(link_->buffer.data(), ec);
            link_->buffer.consume(used);
            if (parser_->is_header_done()) return boost::system::error_code{};
            if (ec && ec != bhttp::error::need_more) return ec;
            if (ec || used == 0) break;
        }
        return std::nullopt;
    }

    // Always through the loop, which waits without re-arming the descriptor, and tries the
    // socket at once only when the read before did not empty it: right after its request went
    // out the reply cannot be in yet. Awaited in its caller's frame.
    auto read_more() { return link_->socket.async_read_some(DrainingRead{link_->buffer.prepare(kReadSize)}, kTuple); }

    // What a read through read_more() brought: committed to the buffer, or the failure (a
    // read of nothing is the end of the connection).
    boost::system::error_code received(boost::system::error_code ec, std::size_t n) {
        if (!ec && n == 0) ec = asio::error::eof;
        if (!ec) link_->buffer.commit(n);
        return ec;
    }

    asio::awaitable<Result<std::string_view>> next_view() {
        if (observer_) observer_->before_read();
        if (failure_) co_return fail(broken(failure_));
        head_handed_ = false;
        for (;;) {
            boost::system::error_code ec;
            if (const auto piece = from_buffer(ec)) co_return observed(*piece);
            if (ec) co_return fail(broken(ec));
            auto [read_ec, n] = co_await read_more();
            if (const auto read_failure = received(read_ec, n); read_failure) {
                if (read_failure == asio::error::eof) {
                    // A body without a length ends with the connection.
                    boost::system::error_code eof_ec;
                    parser_->put_eof(eof_ec);
                    if (!eof_ec) continue;
                }
                co_return fail(broken(read_failure));
            }
        }
    }

    std::optional<std::string_view> ready_view() {
        if (failure_) return std::nullopt;
        // A failure is said by the next next_view().
        const auto piece = from_buffer(failure_);
        if (piece) observed(*piece);
        return piece;
    }

    void watch(BodyObserver* observer) { observer_ = observer; }

    bool relay_chunks() {
        if (!parser_->chunked() || parser_->is_done() || body_taken_) return false;
        relaying_ = true;
        return true;
    }

    std::string_view last_data() const { return last_data_; }

    CoreError broken(const boost::system::error_code& ec) const {
        if (ec == asio::error::operation_aborted && !link_->deadline.expired()) return CoreError::cancelled();
        return send_error(link_->url, link_->deadline.timed_out(ec).message());
    }

    const ReplyParser& parser() const { return *parser_; }
    UpstreamLink& link() { return *link_; }

private:
    std::string_view observed(std::string_view piece) {
        if (observer_ && !piece.empty() && !last_data_.empty()) observer_->observe(last_data_);
        return piece;
    }

    void start(std::unique_ptr<UpstreamLink> link) {
        link_ = std::move(link);
        observer_ = nullptr;
        // The exchange before on this connection has let its fields go.
        link_->fields.reset();
        parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldsAllocator(&link_->fields)));
        parser_->body_limit(boost::none);
        parser_->header_limit(64 * 1024);
        failure_ = {};
        last_data_ = {};
        body_taken_ = false;
        relaying_ = false;
        in_chunks_ = false;
        break_passed_ = false;
        chunk_left_ = 0;
        own_head_.clear();
        head_handed_ = false;
        head_pending_ = false;
    }

    std::unique_ptr<UpstreamLink> link_;
    // Emptied before the connection goes back: its fields are in the connection's space.
    std::optional<ReplyParser> parser_;
    BodyObserver* observer_ = nullptr;
    boost::system::error_code failure_;  // met by ready_view()
    std::string_view last_data_;
    bool body_taken_ = false;
    // Relaying chunks as they came:
    bool relaying_ = false;
    bool in_chunks_ = false;  // a chunk has begun: the next head starts with its line break
    bool break_passed_ = false;  // that line break went out with the chunk's data
    std::uint64_t chunk_left_ = 0;
    std::string own_head_;
    bool head_handed_ = false;  // own_head_ went out since the last next_view()
    bool head_pending_ = false;  // own_head_ is still to go out
};

UpstreamLink::UpstreamLink(const asio::any_io_executor& executor, std::string key_,
                           std::chrono::milliseconds shortest)
    : socket(executor), deadline(socket, shortest), key(std::move(key_)) {}

UpstreamLink::~UpstreamLink() = default;

void ExchangeEnd::operator()(UpstreamExchange* exchange) const noexcept { UpstreamExchange::end(exchange); }

}  // namespace detail

namespace {

using detail::UpstreamExchange;
using detail::UpstreamLink;
using detail::UpstreamPool;

std::string_view body_of(const http::Request& request) {
    if (const auto* text = std::get_if<std::string>(&request.body)) return *text;
    if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&request.body)) {
        return *shared ? std::string_view(**shared) : std::string_view{};
    }
    return {};
}

// The request's head, written into `head` (a text its connection keeps).
void write_request_head(std::string& head, const UpstreamRequest& request, const Destination& destination,
                        std::string_view body) {
    std::size_t size = 64 + request.method.size() + destination.target.size() + destination.host_header.size();
    for (const auto& header : request.headers) size += header.name.size() + header.value.size() + 4;
    head.clear();
    head.reserve(size);
    head.append(request.method).append(" "sv);
    if (destination.target.front() == '?') head += '/';
    head.append(destination.target).append(" HTTP/1.1\r\nHost: "sv).append(destination.host_header).append("\r\n"sv);
    for (const auto& header : request.headers) {
        if (beast::iequals(header.name, "Host") || beast::iequals(header.name, "Content-Length") ||
            beast::iequals(header.name, "Transfer-Encoding") || beast::iequals(header.name, "Connection")) {
            continue;
        }
        head.append(header.name).append(": "sv).append(header.value).append("\r\n"sv);
    }
    if (request.method != "GET" && request.method != "HEAD") {
        head += "Content-Length: "sv;
        append_number(head, body.size());
        head += "\r\n"sv;
    }
    head += "\r\n"sv;
}

bool header_bytes_valid(const UpstreamRequest& request) {
    if (holds_any<'\r', '\n', ' '>(request.method)) return false;
    for (const auto& header : request.headers) {
        if (header.name.empty() || holds_any<'\r', '\n', ':'>(header.name) || holds_any<'\r', '\n'>(header.value)) {
            return false;
        }
    }
    return true;
}

// Writes what the socket did not take at once (`written` bytes it did). The caller writes at
// once first, in its own frame: a request nearly always fits the socket's buffer.
asio::awaitable<boost::system::error_code> write_rest(tcp::socket& socket, std::array<asio::const_buffer, 2> buffers,
                                                      std::size_t written) {
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
    rest.consume(written);
    auto [async_ec, n] = co_await asio::async_write(socket, rest, kTuple);
    co_return async_ec;
}

asio::awaitable<boost::system::error_code> connect(UpstreamLink& link, const Destination& destination,
                                                   const UpstreamClientOptions& options) {
    link.deadline.expires_after(options.connect_timeout);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(destination.host, ec);
    unsigned port = 0;
    std::from_chars(destination.port.data(), destination.port.data() + destination.port.size(), port);
    if (!ec) {
        auto [connect_ec] = co_await link.socket.async_connect(tcp::endpoint(address, static_cast<std::uint16_t>(port)), kTuple);
        ec = connect_ec;
    } else {
        tcp::resolver resolver(link.socket.get_executor());
        auto [resolve_ec, endpoints] =
            co_await resolver.async_resolve(std::string(destination.host), std::string(destination.port), kTuple);
        ec = resolve_ec;
        if (!ec) {
            auto [connect_ec, endpoint] = co_await asio::async_connect(link.socket, endpoints, kTuple);
            ec = connect_ec;
        }
    }
    if (ec) co_return link.deadline.timed_out(ec);
    boost::system::error_code ignored;
    link.socket.set_option(tcp::no_delay(true), ignored);
    link.socket.non_blocking(true, ignored);
    // Its reads then know when they emptied it (DrainingRead).
    system::report_what_receives_leave(link.socket.native_handle());
    co_return boost::system::error_code{};
}

}  // namespace

bool is_plain_http_url(std::string_view url) { return parse_destination(url).has_value(); }

UpstreamClient::UpstreamClient(asio::any_io_executor executor, UpstreamClientOptions options)
    : pool_(std::make_shared<UpstreamPool>(std::move(executor), options)) {}

UpstreamClient::~UpstreamClient() = default;

std::size_t UpstreamClient::idle_connections() const { return pool_->idle_count(); }

asio::awaitable<Result<UpstreamReply>> UpstreamClient::send(const http::Request& request) {
    boost::container::small_vector<UpstreamHeader, 4> headers;
    for (const auto& header : request.headers) headers.push_back(UpstreamHeader{header.name, header.value});
    const UpstreamRequest borrowed{request.method, request.url, headers, body_of(request), request.resend_allowed};
    co_return co_await send(borrowed);
}

asio::awaitable<Result<UpstreamReply>> UpstreamClient::send(const UpstreamRequest& request) {
    const auto destination = parse_destination(request.url);
    if (!destination) co_return fail(send_error(request.url, "not a plain HTTP URL"));
    if (!header_bytes_valid(request)) co_return fail(send_error(request.url, "a header holds a line break"));
    std::string key;
    key.append(destination->host).append("|"sv).append(destination->port);
    const std::string_view body = request.body;
    const bool may_resend = request.resend_allowed || request.method == "GET" || request.method == "HEAD";
    const auto& options = pool_->options();

    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<UpstreamLink> link = may_resend && attempt == 0 ? pool_->take(key) : nullptr;
        const bool reused = link != nullptr;
        if (!link) {
            link = pool_->fresh(key);
            if (auto ec = co_await connect(*link, *destination, options); ec) {
                if (ec == asio::error::operation_aborted && !link->deadline.expired()) co_return fail(CoreError::cancelled());
                co_return fail(send_error(request.url, ec.message()));
            }
        }
        link->deadline.expires_after(options.timeout);
        write_request_head(link->head, request, *destination, body);
        link->url.assign(request.url);
        auto exchange = UpstreamExchange::begin(std::move(link));
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(exchange->link().head), asio::buffer(body)};
        boost::system::error_code ec;
        const std::size_t written = asio::write(exchange->link().socket, pieces, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = co_await write_rest(exchange->link().socket, pieces, written);
        }
        bool got_bytes = false;
        while (!ec) {
            if (const auto head = exchange->take_head(got_bytes)) {
                ec = *head;
                break;
            }
            auto [read_ec, n] = co_await exchange->read_more();
            ec = exchange->received(read_ec, n);
        }
        if (!ec) co_return UpstreamReply(std::move(exchange));
        // A kept-alive connection the engine closed in the meantime: the request never got
        // to it, so it goes once more on a new one.
        const bool closed_under_us = ec == asio::error::eof || ec == asio::error::connection_reset ||
                                     ec == asio::error::broken_pipe || ec == bhttp::error::end_of_stream;
        if (reused && !got_bytes && closed_under_us) continue;
        co_return fail(exchange->broken(ec));
    }
    co_return fail(send_error(request.url, "connection closed before the reply"));
}

UpstreamReply::UpstreamReply(http::StreamedResponse reply) : curl_(std::move(reply)) {}
UpstreamReply::UpstreamReply(detail::ExchangeHandle exchange) : exchange_(std::move(exchange)) {}
UpstreamReply::UpstreamReply(UpstreamReply&&) noexcept = default;
UpstreamReply& UpstreamReply::operator=(UpstreamReply&&) noexcept = default;
UpstreamReply::~UpstreamReply() = default;

unsigned UpstreamReply::status() const {
    if (curl_) return curl_->status();
    return exchange_->parser().get().result_int();
}

std::optional<std::string_view> UpstreamReply::header(std::string_view name) const {
    if (curl_) return curl_->headers().get(name);
    return first_field(exchange_->parser().get(), name);
}

std::optional<std::uint64_t> UpstreamReply::content_length() const {
    if (curl_) return curl_->content_length();
    const auto length = exchange_->parser().content_length();
    if (!length) return std::nullopt;
    return *length;
}

asio::awaitable<Result<std::string_view>> UpstreamReply::curl_next_view() {
    if (curl_observer_) curl_observer_->before_read();
    auto piece = co_await curl_->next_chunk();
    if (!piece) co_return fail(std::move(piece.error()));
    piece_ = std::move(*piece);
    if (curl_observer_ && !piece_.empty()) curl_observer_->observe(piece_);
    co_return std::string_view(piece_);
}

void UpstreamReply::watch(BodyObserver* observer) {
    if (exchange_) exchange_->watch(observer);
    else curl_observer_ = observer;
}

// Not a coroutine itself: a piece of the loop's own client is awaited straight from the
// exchange, without a frame between.
asio::awaitable<Result<std::string_view>> UpstreamReply::next_view() {
    if (exchange_) return exchange_->next_view();
    return curl_next_view();
}

std::optional<std::string_view> UpstreamReply::ready_view() {
    if (exchange_) return exchange_->ready_view();
    return std::nullopt;
}

bool UpstreamReply::relay_chunks() { return exchange_ && exchange_->relay_chunks(); }

std::string_view UpstreamReply::last_data() const {
    if (exchange_) return exchange_->last_data();
    return piece_;
}

asio::awaitable<Result<std::string>> UpstreamReply::next_chunk() {
    if (curl_) co_return co_await curl_->next_chunk();
    auto piece = co_await exchange_->next_view();
    if (!piece) co_return fail(std::move(piece.error()));
    co_return std::string(*piece);
}

}  // namespace qelt_core::serve
