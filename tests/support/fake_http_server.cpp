/*
 * Serves scripted replies on a loopback port from one background thread that runs an io_context.
 * The accept loop starts a coroutine for each connection, which reads a request, records it, picks
 * the reply from the route table and writes it, then repeats while both the request and the reply
 * allow reuse. Test threads register routes and read the records meanwhile, so these are shared
 * under the mutex in State. That mutex is released before a handler runs and before a reply is
 * sent.
 */
#include "support/fake_http_server.hpp"

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "transport/http/response.hpp"

namespace qelt_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// A prime, so data shifted by a power-of-two buffer size does not match the pattern: offset 256
// holds 5, not 0. A shift by a multiple of 251 would go unnoticed.
constexpr std::uint64_t pattern_period = 251;

// A run of the generated pattern long enough for one write from any starting phase.
const std::string& pattern_block() {
    static const std::string block = [] {
        // The extra period covers the starting phase. Even from the largest phase, 250, there are
        // 251 * 4096 + 1 bytes left to send in one piece.
        std::string b(pattern_period * 4096 + pattern_period, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = generated_byte(i);
        return b;
    }();
    return block;
}

// A route answers from its handler if it has one, otherwise from replies, which must then hold at
// least one entry because answer() indexes up to size() - 1.
struct Route {
    std::vector<Reply> replies;
    Handler handler;
    std::size_t next = 0;
};

// Both ends are inclusive, as in the header. Without last, the range runs to the end of the body.
struct ByteRange {
    std::uint64_t first;
    std::optional<std::uint64_t> last;
};

// Accepts a single range with a start: "bytes=5-9" gives 5 and 9, "bytes=5-" gives 5 and no end.
// Lists, suffix ranges such as "bytes=-5" and reversed ones such as "bytes=9-5" give nullopt,
// which send() treats as if no range had been asked for.
std::optional<ByteRange> parse_range(std::string_view value) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    if (value.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = value.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    ByteRange range{};
    auto a = value.substr(0, dash);
    // Parsing must reach the end of the text, which rejects trailing characters such as the x in
    // "5x".
    if (std::from_chars(a.data(), a.data() + a.size(), range.first).ptr != a.data() + a.size()) return std::nullopt;
    auto b = value.substr(dash + 1);
    if (!b.empty()) {
        std::uint64_t last = 0;
        if (std::from_chars(b.data(), b.data() + b.size(), last).ptr != b.data() + b.size() || last < range.first) return std::nullopt;
        range.last = last;
    }
    return range;
}

}  // namespace

char generated_byte(std::uint64_t offset) { return static_cast<char>(offset % pattern_period); }

std::string generated_bytes(std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    // The pattern wraps inside the result: offset 250 with length 3 gives the values 250, 0, 1.
    for (std::size_t i = 0; i < length; ++i) out[i] = generated_byte(offset + i);
    return out;
}

Reply Reply::text(std::string body, unsigned status, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

Reply Reply::json(std::string body, unsigned status) { return text(std::move(body), status, "application/json"); }

Reply Reply::events(std::vector<std::string> events, std::chrono::milliseconds gap) {
    Reply reply;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.pieces = std::move(events);
    reply.piece_delay = gap;
    reply.chunked = true;
    return reply;
}

Reply Reply::dropped() {
    Reply reply;
    reply.drop = true;
    return reply;
}

Reply Reply::redirect(std::string location, unsigned status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Reply Reply::generated(std::uint64_t length) {
    Reply r;
    r.generated_length = length;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    return r;
}

Reply Reply::empty(unsigned status) {
    Reply r;
    r.status = status;
    return r;
}

// Lives on the heap at a fixed address, since the thread and the coroutines keep plain pointers to
// it. It must outlive the thread, which the server's destructor ensures by joining first.
struct FakeHttpServer::State {
    Options options;
    asio::io_context io;
    // Declared after io because it is built on it and has to be destroyed before it.
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::uint16_t port = 0;
    std::unique_ptr<TempDir> dir;
    std::filesystem::path ca_file;
    std::thread thread;

    // Guards routes, requests and connections. The options, TLS context, port and CA path are set
    // before the thread starts and stay unchanged, so they are read without it.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;

    Reply answer(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            auto it = routes.find({request.method, request.path});
            if (it == routes.end()) return Reply::empty(404);
            Route& route = it->second;
            if (route.handler) {
                handler = route.handler;
            } else {
                // Stays on the last reply once the list is used up: with three replies, successive
                // requests get indexes 0, 1, 2, 2, 2.
                const auto index = std::min(route.next, route.replies.size() - 1);
                ++route.next;
                return route.replies[index];
            }
        }
        // Called on a copy and without the lock, so a handler may itself register routes or read
        // the records. It runs on the server's one thread, so while it blocks, no other connection
        // makes progress.
        return handler(request);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // An aborted accept ends the loop. Other errors concern a single attempt, and the
                // loop goes on accepting.
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            {
                std::lock_guard lock(mutex);
                // Counted before the TLS handshake, so connections whose handshake then fails are
                // included.
                ++connections;
            }
            // Turns off Nagle's algorithm, so small body pieces leave at once instead of being
            // held back to be merged. A failure here is ignored.
            socket.set_option(tcp::no_delay(true), ec);
            if (tls) {
                // Each connection gets its own coroutine, so a delayed or stalled reply does not
                // keep others from being accepted.
                asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
            }
        }
    }

    // Takes the socket by value so that the coroutine frame owns it for as long as serve() uses
    // the reference.
    asio::awaitable<void> serve_plain(tcp::socket socket) {
        co_await serve(socket);
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    asio::awaitable<void> serve_tls(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await serve(stream);
        // Shuts down the TCP socket under the TLS stream without a TLS close message first. The
        // error is ignored, as the client may already have gone.
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }

    template <typename Stream>
    asio::awaitable<void> serve(Stream& stream) {
        // Kept across requests, because one read may also bring in the first bytes of the next
        // request.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles one message, so each request needs a new one.
            bhttp::request_parser<bhttp::string_body> parser;
            // Lifts Beast's default limit on request bodies, so that large uploads are recorded
            // whole.
            parser.body_limit(boost::none);
            boost::system::error_code ec;
            co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            request.path = request.target.substr(0, request.target.find('?'));
            for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
            request.body = std::move(message.body());
            const bool keep_alive = message.keep_alive();
            {
                std::lock_guard lock(mutex);
                // Recorded before the reply is chosen, so a client that has its answer can rely on
                // finding the request in the records. Unrouted and dropped requests are recorded
                // too.
                requests.push_back(request);
            }
            arrived.notify_all();
            const Reply reply = answer(request);
            const bool reusable = co_await send(stream, request, reply);
            if (!reusable || !keep_alive) co_return;
        }
    }

    // Writes one reply and returns whether the connection can carry another request. It returns
    // false after a write error, after a deliberate cut, or when closing the connection is what
    // ends the body.
    template <typename Stream>
    asio::awaitable<bool> send(Stream& stream, const RecordedRequest& request, const Reply& reply) {
        boost::system::error_code ec;
        if (reply.drop) co_return false;
        asio::steady_timer timer(io);
        if (reply.delay.count() > 0) {
            timer.expires_after(reply.delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        const bool generated = reply.generated_length.has_value();
        // Pieces are joined so that lengths and ranges are worked out on one body; next_piece
        // later restores the boundaries between writes.
        std::string joined;
        for (const auto& piece : reply.pieces) joined += piece;
        const std::string& body = reply.pieces.empty() ? reply.body : joined;
        std::size_t next_piece = 0;
        const std::uint64_t total = generated ? *reply.generated_length : body.size();
        unsigned status = reply.status;
        std::uint64_t offset = 0;
        std::uint64_t length = total;
        std::vector<std::pair<std::string, std::string>> extra;

        auto range_header = request.headers.get("Range");
        if (reply.ranges && status == 200 && range_header) {
            auto if_range = request.headers.get("If-Range");
            // Without If-Range the range applies. With it, the value must equal the reply's etag;
            // on a mismatch, or when the reply has no etag, the whole body goes out with 200.
            const bool current = !if_range || (reply.etag && *if_range == *reply.etag);
            auto range = parse_range(*range_header);
            if (current && range) {
                // A 100-byte body asked for "bytes=100-" gives 416. An empty body lands here for
                // every range, which keeps total - 1 below from wrapping around.
                if (range->first >= total) {
                    status = 416;
                    length = 0;
                    extra.emplace_back("Content-Range", fmt::format("bytes */{}", total));
                } else {
                    // Cuts the end to the body: "bytes=90-500" of 100 bytes gives last 99, length
                    // 10 and "bytes 90-99/100".
                    const auto last = std::min(range->last.value_or(total - 1), total - 1);
                    status = 206;
                    offset = range->first;
                    length = last - range->first + 1;
                    extra.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, total));
                }
            }
        }

        // The head is put together by hand so that it can disagree with what follows, as when
        // close_after ends a body short of its announced length.
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, qelt_core::transport::http::reason_phrase(status));
        for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
        for (const auto& [name, value] : extra) head += fmt::format("{}: {}\r\n", name, value);
        if (reply.etag) head += fmt::format("ETag: {}\r\n", *reply.etag);
        // Chunked wins over no_length. A 416 is not chunked, because the function returns before
        // the closing chunk would be written.
        if (reply.chunked && status != 416) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (reply.no_length) {
            head += "Connection: close\r\n";
        } else {
            head += fmt::format("Content-Length: {}\r\n", length);
        }
        head += "\r\n";
        co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        // These replies end with the head. A HEAD request still sees the length that a GET would
        // have announced.
        if (request.method == "HEAD" || status == 416 || status == 204 || status == 304) co_return !reply.no_length;

        const auto& block = pattern_block();
        std::uint64_t sent = 0;
        while (sent < length) {
            const std::size_t piece_size =
                next_piece < reply.pieces.size() ? reply.pieces[next_piece++].size() : reply.piece_size;
            // At least one byte per round, so a piece size of 0 cannot keep the loop from
            // advancing.
            std::uint64_t piece = std::min<std::uint64_t>(std::max<std::size_t>(piece_size, 1), length - sent);
            // Trims the piece to land exactly on the limit: with close_after 10 and piece_size 4
            // the writes are 4, 4 and 2 bytes. A limit of 0 leaves nothing to write, so just the
            // head goes out.
            if (reply.close_after) piece = std::min(piece, *reply.close_after > sent ? *reply.close_after - sent : 0);
            if (reply.stall_after) piece = std::min(piece, *reply.stall_after > sent ? *reply.stall_after - sent : 0);
            if (piece > 0) {
                std::string_view data;
                std::string framed;
                if (generated) {
                    // Finds where the pattern stands at this offset: byte 1000 has phase 247. A
                    // piece longer than the rest of the block is shortened, and the next round
                    // sends what remains.
                    const auto phase = (offset + sent) % pattern_period;
                    piece = std::min<std::uint64_t>(piece, block.size() - phase);
                    data = std::string_view(block).substr(phase, piece);
                } else {
                    data = std::string_view(body).substr(offset + sent, piece);
                }
                if (reply.chunked) {
                    // A chunk is its size in hex, then the data, so "hello" becomes 5, CRLF,
                    // hello, CRLF. The framing is not counted in sent, so the limits above refer
                    // to body bytes alone.
                    framed = fmt::format("{:x}\r\n{}\r\n", data.size(), data);
                    data = framed;
                }
                co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return false;
                sent += piece;
            }
            // Leaves without the closing chunk, so a chunked body also looks cut off to the
            // client.
            if (reply.close_after && sent >= *reply.close_after) co_return false;
            if (reply.stall_after && sent >= *reply.stall_after) {
                // A timer that never expires parks this coroutine with its socket open, while
                // other connections are still served. It stays suspended until the server is
                // destroyed.
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return false;
            }
            // No pause follows the last piece, so the end of the body is not held back.
            if (reply.piece_delay.count() > 0 && sent < length) {
                timer.expires_after(reply.piece_delay);
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        if (reply.chunked) {
            // The zero-size chunk marks the end of the body; without it the client would go on
            // waiting and the connection could not be reused.
            co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
        }
        co_return !reply.no_length;
    }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    if (state_->options.tls) {
        const auto certs = make_test_certificates(state_->options.certificate_host);
        state_->dir = std::make_unique<TempDir>();
        state_->ca_file = state_->dir->path() / "test-ca.pem";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a client can be given its path.
        std::ofstream(state_->ca_file) << certs.ca_pem;
        state_->tls.emplace(asio::ssl::context::tls_server);
        state_->tls->use_certificate_chain(asio::buffer(certs.server_cert_pem));
        state_->tls->use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, so servers running at the same time do not
    // collide. The real number is known after bind and is read back below.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when there is no work. The
    // socket is already listening by then, so clients can connect as soon as the constructor
    // returns.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
    // Makes run() return once the step in progress ends; suspended replies are not finished. The
    // join must come before State is freed, since the thread still uses it.
    state_->io.stop();
    state_->thread.join();
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
    on_sequence(std::move(method), std::move(path), {std::move(reply)});
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    // Replaces the whole route, including its position in a sequence. A request that has already
    // copied the old handler still finishes with it.
    state_->routes[{std::move(method), std::move(path)}] = Route{{}, std::move(handler), 0};
}

void FakeHttpServer::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
    // An empty list would make size() - 1 wrap around in answer(), so it becomes a single empty
    // 200.
    if (replies.empty()) replies.push_back(Reply::empty(200));
    std::lock_guard lock(state_->mutex);
    state_->routes[{std::move(method), std::move(path)}] = Route{std::move(replies), {}, 0};
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::url(std::string_view path) const {
    if (state_->options.tls) return fmt::format("https://localhost:{}{}", state_->port, path);
    return fmt::format("http://127.0.0.1:{}{}", state_->port, path);
}

const std::filesystem::path& FakeHttpServer::ca_file() const { return state_->ca_file; }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Counts requests since the server started, not since this call, so it returns at once if
    // enough have already arrived.
    return state_->arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t FakeHttpServer::connection_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

}  // namespace qelt_test
