#include "serve/connection.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/small_vector.hpp>

#include "foundation/log.hpp"
#include "serve/deadline.hpp"
#include "serve/draining_read.hpp"
#include "serve/header_lookup.hpp"
#include "serve/hangup_watch.hpp"
#include "serve/number_text.hpp"

namespace qelt_core::serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
// Constant texts are appended with their length: an append of a bare literal measures it on
// every request.
using namespace std::string_view_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFirstRead = 4096;
// A produced body of a known size up to this is gathered first and sent with its head in one
// write: a completion that is not streamed then costs the client one packet, not three.
constexpr std::uint64_t kGatheredBodyLimit = 256 * 1024;
// What one write of a streamed body gathers at most of the pieces that are at hand.
constexpr std::size_t kGatheredPieces = 64;
constexpr std::size_t kGatheredBytes = 256 * 1024;
// Of those, the ones a streamed body's writer holds without the heap.
constexpr std::size_t kPiecesInFrame = 4;
// The buffers of a reply written whole that are held without the heap: its head and the
// pieces of its body that the upstream's buffer held.
constexpr std::size_t kWholeReplyPieces = 10;
// The pieces of a small produced body taken from the upstream's buffer without a wait.
constexpr std::size_t kPiecesAtHand = 8;

using WholeBuffers = boost::container::small_vector<asio::const_buffer, kWholeReplyPieces>;

// What a produced body's stream held of it already: its first pieces, and whether they are
// all of it.
struct PiecesAtHand {
    std::array<std::string_view, kPiecesAtHand> pieces;
    std::size_t count = 0;
    bool ended = false;
};

using Parser = bhttp::request_parser<bhttp::string_body, HeaderAllocator<char>>;

// Reading and drop after the last reply lasts at most this long.
constexpr std::chrono::seconds kLinger{2};

// The client's socket and the time limit of what the connection waits for on it.
struct ClientLink {
    tcp::socket& socket;
    ConnectionDeadline& deadline;
    // Where a reply's head is written, kept from one request to the next of a run.
    std::string& head_text;
    // What a reply written whole goes out from, and what its body's stream held at once:
    // kept by the run rather than in the frame of each writer, so that a write that must
    // wait for the socket goes on from there.
    WholeBuffers& whole;
    PiecesAtHand& at_hand;
};

struct BodyState {
    bool expects_continue = false;  // the client waits for "100 Continue" before its body
    bool taken = false;
    bool complete = false;
};

bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

void log_connection_error(const boost::system::error_code& ec) {
    log::debug(kServeTarget, "proxy connection error", {log::field("error", ec.message())});
}

// Parses what the buffer already holds, up to the end of the head, or of the body once the
// head is in: a request that came in one piece is then read without a round through the
// queue. Needing more is no failure.
boost::system::error_code parse_buffered(Parser& parser, beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    const bool head_only = !parser.is_header_done();
    while (buffer.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) return {};
        if (ec || used == 0 || (head_only && parser.is_header_done())) break;
    }
    return ec;
}

// What the reader of a request's body reads it from.
struct BodySource {
    ClientLink& link;
    beast::flat_buffer& buffer;
    Parser& parser;
    const ServeLimits& limits;
    BodyState& body;
};

// The body, or why it cannot be had, as far as the buffer tells without a read; none when
// the rest has to be read first (the body is then not taken yet).
std::optional<BodyRead> request_body_at_hand(beast::flat_buffer& buffer, Parser& parser, const ServeLimits& limits,
                                             BodyState& state) {
    if (state.taken) return BodyRead{};
    if (const auto length = parser.content_length(); length && *length > limits.body_limit) {
        state.taken = true;
        return BodyRead{std::nullopt, BodyFailure::TooLarge};
    }
    parser.body_limit(limits.body_limit);
    if (const auto ec = parse_buffered(parser, buffer); ec) {
        state.taken = true;
        return BodyRead{std::nullopt, ec == bhttp::error::body_limit ? BodyFailure::TooLarge : BodyFailure::Unreadable};
    }
    if (!parser.is_done()) return std::nullopt;
    state.taken = true;
    state.complete = true;
    return BodyRead{std::move(parser.get().body()), BodyFailure::Unreadable};
}

asio::awaitable<BodyRead> read_request_body(ClientLink& link, beast::flat_buffer& buffer, Parser& parser,
                                            const ServeLimits& limits, BodyState& state) {
    if (auto at_hand = request_body_at_hand(buffer, parser, limits, state)) co_return std::move(*at_hand);
    state.taken = true;
    if (state.expects_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        link.deadline.expires_after(limits.write_timeout);
        auto [ec, n] = co_await asio::async_write(link.socket, asio::buffer(kContinue), kTuple);
        if (ec) co_return BodyRead{};
    }
    link.deadline.expires_after(limits.body_timeout);
    auto [ec, n] = co_await bhttp::async_read(link.socket, buffer, parser, kTuple);
    link.deadline.expires_never();
    if (ec == bhttp::error::body_limit) co_return BodyRead{std::nullopt, BodyFailure::TooLarge};
    if (ec) co_return BodyRead{};
    state.complete = true;
    co_return BodyRead{std::move(parser.get().body()), BodyFailure::Unreadable};
}

// A write that the socket's full buffer stopped: the rest is waited for.
bool must_wait(const boost::system::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Writes what the socket did not take at once of the buffers (`written` bytes it did), under
// the write limit. Callers write at once first, in their own frame: most replies fit the
// socket's buffer, and a coroutine of its own for each write would cost every one of them.
template <typename Buffers>
asio::awaitable<boost::system::error_code> write_rest(ClientLink& link, const Buffers& buffers, std::size_t written,
                                                      const ServeLimits& limits) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(written);
    link.deadline.expires_after(limits.write_timeout);
    auto [async_ec, n] = co_await asio::async_write(link.socket, rest, kTuple);
    link.deadline.expires_never();
    co_return link.deadline.timed_out(async_ec);
}

// One send of the buffers, without waiting; would_block when the socket took only a part.
// asio::write would first copy the buffer list (a heap allocation for a vector of them), to
// loop over what a non-blocking socket does not take anyway.
template <typename Buffers>
std::size_t write_at_once(tcp::socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
    const std::size_t written = socket.write_some(buffers, ec);
    if (!ec && written < asio::buffer_size(buffers)) ec = asio::error::would_block;
    return written;
}

// How a reply's head says its body is framed: by its length, in chunks, or by the end of the
// connection (a body of unknown length to an HTTP/1.0 client).
enum class Framing { Length, Chunked, UntilClose };

void write_reply_head(std::string& head, const ApiReply& reply, unsigned version, bool keep_alive, Framing framing,
                      std::uint64_t body_size);

// Writes a reply whose body is produced while it is sent: in chunked coding to an HTTP/1.1
// client; to an HTTP/1.0 one, which knows no chunks, with its length when known, else
// unframed, the end of the body being the end of the connection (keep_alive is then cleared).
// False when the connection cannot go on: the client left or stopped reading, or the body
// failed midway, in which case the reply is cut off without its last chunk (or short of its
// length) so the client sees it broken.
asio::awaitable<bool> write_streamed(ClientLink& link, ApiReply& reply, unsigned version, bool& keep_alive,
                                     const ServeLimits& limits) {
    Framing head_framing = Framing::Chunked;
    std::uint64_t length = 0;
    if (version < 11) {
        if (const auto known = reply.stream->length()) {
            head_framing = Framing::Length;
            length = *known;
        } else {
            head_framing = Framing::UntilClose;
            keep_alive = false;
        }
    }
    write_reply_head(link.head_text, reply, version, keep_alive, head_framing, length);
    // The body is framed here: the pieces that are at hand together (events the engine wrote
    // in a burst) then go out in one write, each still a chunk of its own.
    const bool chunked = version >= 11;
    // Chunks the stream hands on as they came are framed already.
    const bool framed = chunked && !reply.stream->relay_chunks();
    // The head goes out with the first pieces when they came in with the upstream's head (a
    // reply read a little late, as under load): one write and one packet for the client
    // instead of two. Else it goes at once, so that the client has the status while the engine
    // still prepares its first token.
    std::optional<std::string_view> at_hand = reply.stream->ready_view();
    std::size_t head_left = link.head_text.size();
    if (!at_hand) {
        const auto head = asio::buffer(link.head_text);
        boost::system::error_code ec;
        const std::size_t written = write_at_once(link.socket, head, ec);
        if (must_wait(ec)) ec = co_await write_rest(link, head, written, limits);
        if (ec) co_return false;
        head_left = 0;
    }
    // Room in the frame for a burst of a few pieces: relayed chunks that lay side by side in
    // the upstream's buffer take one buffer whatever their number, so a stream takes nothing
    // from the heap here unless the pieces come apart.
    boost::container::small_vector<std::string_view, kPiecesInFrame> pieces;
    // The chunk heads go in the text the reply's head was written in, which the run keeps,
    // after that head while it is still to go out.
    std::string& framing = link.head_text;
    boost::container::small_vector<asio::const_buffer, 2 * kPiecesInFrame + 2> buffers;
    for (;;) {
        if (!at_hand) {
            auto first = co_await reply.stream->next_view();
            if (!first) {
                log::debug(kServeTarget, "reply body failed", {log::field("error", first.error().text())});
                co_return false;
            }
            at_hand = *first;
        }
        pieces.clear();
        bool ended = at_hand->empty();
        std::size_t gathered = at_hand->size();
        if (!ended) pieces.push_back(*at_hand);
        at_hand.reset();
        while (!ended && pieces.size() < kGatheredPieces && gathered < kGatheredBytes) {
            const auto more = reply.stream->ready_view();
            if (!more) break;
            if (more->empty()) {
                ended = true;
            } else {
                pieces.push_back(*more);
                gathered += more->size();
            }
        }
        framing.resize(head_left);
        if (framed) {
            // Every chunk head is written before any buffer points into the text.
            for (const auto piece : pieces) {
                append_number(framing, piece.size(), 16);
                framing += "\r\n\r\n"sv;
            }
            if (ended) framing += "0\r\n\r\n"sv;
        }
        buffers.clear();
        if (head_left > 0) buffers.emplace_back(framing.data(), head_left);
        std::size_t at = head_left;
        head_left = 0;
        for (const auto piece : pieces) {
            if (framed) {
                const std::size_t head = framing.find('\n', at) + 1 - at;
                buffers.emplace_back(framing.data() + at, head);
                at += head;
            }
            if (!framed && !buffers.empty() &&
                static_cast<const char*>(buffers.back().data()) + buffers.back().size() == piece.data()) {
                // Relayed chunks that lay side by side in the upstream's buffer: one span.
                buffers.back() = asio::const_buffer(buffers.back().data(), buffers.back().size() + piece.size());
            } else {
                buffers.emplace_back(piece.data(), piece.size());
            }
            if (framed) {
                buffers.emplace_back(framing.data() + at, 2);
                at += 2;
            }
        }
        if (framed && ended) buffers.emplace_back(framing.data() + at, framing.size() - at);
        boost::system::error_code ec;
        const std::size_t written = write_at_once(link.socket, buffers, ec);
        if (must_wait(ec)) ec = co_await write_rest(link, buffers, written, limits);
        if (ec) co_return false;
        if (ended) co_return true;
    }
}

// A status that never carries a body, nor the length of one.
bool bodiless_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The head of a reply, written straight into one text: a serializer would first copy the
// headers into a message of its own and hand them out as a dozen buffers. What says how the
// body is framed, and whether the connection goes on, is the connection's own to say.
void write_reply_head(std::string& head, const ApiReply& reply, unsigned version, bool keep_alive, Framing framing,
                      std::uint64_t body_size) {
    head.clear();
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(reply.status));
    head += version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv;
    append_number(head, reply.status);
    head.append(" "sv).append(reason.data(), reason.size()).append("\r\n"sv);
    if (reply.content_type) head.append("Content-Type: "sv).append(*reply.content_type).append("\r\n"sv);
    if (reply.vary_origin) head.append("Vary: Origin\r\n"sv);
    for (const auto& header : reply.headers) {
        const auto name = header.name();
        if (name == bhttp::field::content_length || name == bhttp::field::transfer_encoding ||
            name == bhttp::field::connection || (reply.vary_origin && name == bhttp::field::vary)) {
            continue;
        }
        const auto text = header.name_string();
        const auto value = header.value();
        head.append(text.data(), text.size()).append(": "sv).append(value.data(), value.size()).append("\r\n"sv);
    }
    if (version >= 11 && !keep_alive) head += "Connection: close\r\n"sv;
    if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n"sv;
    if (framing == Framing::Chunked) head += "Transfer-Encoding: chunked\r\n"sv;
    if (framing == Framing::Length && !bodiless_status(reply.status)) {
        head += "Content-Length: "sv;
        append_number(head, body_size);
        head += "\r\n"sv;
    }
    head += "\r\n"sv;
}

// Writes a reply with its whole body, head and body together, as far as the socket takes
// them at once: what it took, and would_block when the rest (in link.whole) must wait.
std::size_t send_whole(ClientLink& link, const ApiReply& reply, unsigned version, bool keep_alive,
                       std::span<const std::string_view> body, boost::system::error_code& ec) {
    std::size_t size = 0;
    for (const auto piece : body) size += piece.size();
    if (bodiless_status(reply.status)) {
        size = 0;
        body = {};
    }
    std::string& head = link.head_text;
    write_reply_head(head, reply, version, keep_alive, Framing::Length, size);
    WholeBuffers& buffers = link.whole;
    buffers.clear();
    buffers.emplace_back(head.data(), head.size());
    for (const auto piece : body) buffers.emplace_back(piece.data(), piece.size());
    return write_at_once(link.socket, buffers, ec);
}

// Writes a reply with its whole body, head and body in one write.
asio::awaitable<bool> write_whole(ClientLink& link, const ApiReply& reply, unsigned version, bool keep_alive,
                                  std::span<const std::string_view> body, const ServeLimits& limits) {
    boost::system::error_code ec;
    const std::size_t written = send_whole(link, reply, version, keep_alive, body, ec);
    if (must_wait(ec)) ec = co_await write_rest(link, link.whole, written, limits);
    co_return !ec;
}

// Takes the pieces the stream holds already, up to the room there is for them.
void take_at_hand(ReplyStream& stream, PiecesAtHand& at_hand) {
    at_hand.count = 0;
    at_hand.ended = false;
    while (at_hand.count < kPiecesAtHand) {
        const auto more = stream.ready_view();
        if (!more) return;
        if (more->empty()) {
            at_hand.ended = true;
            return;
        }
        at_hand.pieces[at_hand.count++] = *more;
    }
}

// A produced body of a known small size, sent with its head in one write, once the pieces
// its stream held at once (link.at_hand, taken before) did not make all of it: the rest is
// read and gathered into a text with them. False when it fails midway: the client then gets
// no reply at all.
asio::awaitable<bool> write_gathered(ClientLink& link, ApiReply& reply, unsigned version, bool keep_alive,
                                     const ServeLimits& limits) {
    // The views stop being valid at the next read: what came so far is kept as text.
    std::string gathered;
    for (std::size_t i = 0; i < link.at_hand.count; ++i) gathered += link.at_hand.pieces[i];
    for (;;) {
        const Result<std::string_view> piece = co_await reply.stream->next_view();
        if (!piece) {
            log::debug(kServeTarget, "reply body failed", {log::field("error", piece.error().text())});
            co_return false;
        }
        if (piece->empty()) break;
        gathered += *piece;
    }
    const std::string_view body = gathered;
    co_return co_await write_whole(link, reply, version, keep_alive, std::span(&body, 1), limits);
}

// How far a reply got without a wait, and what is left to do.
struct FirstWrite {
    enum class Next { Done, Rest, Gather, Stream };
    Next next = Next::Done;
    bool written = true;        // Done: whether the reply went out
    std::size_t took = 0;       // Rest: what the socket took of link.whole
};

// Writes the reply in the caller's frame where it can be had and written without a wait: a
// body in memory, or a small produced one that its stream holds whole (a completion the
// upstream sent in one piece), taken by the socket at once. Most replies are, and are then
// written without a coroutine of their own.
FirstWrite write_at_hand(ClientLink& link, ApiReply& reply, unsigned version, bool keep_alive) {
    std::string_view text;
    std::span<const std::string_view> body;
    if (reply.stream) {
        const auto length = reply.stream->length();
        if (!length || *length > kGatheredBodyLimit) return {FirstWrite::Next::Stream};
        take_at_hand(*reply.stream, link.at_hand);
        if (!link.at_hand.ended) return {FirstWrite::Next::Gather};
        body = std::span(link.at_hand.pieces.data(), link.at_hand.count);
    } else {
        text = reply.body;
        body = std::span(&text, 1);
    }
    boost::system::error_code ec;
    const std::size_t took = send_whole(link, reply, version, keep_alive, body, ec);
    if (must_wait(ec)) return {FirstWrite::Next::Rest, true, took};
    return {FirstWrite::Next::Done, !ec};
}

asio::awaitable<bool> rest_written(ClientLink& link, std::size_t took, const ServeLimits& limits) {
    co_return !co_await write_rest(link, link.whole, took, limits);
}

// What write_at_hand left of a reply (a first write that is not Done), written: not a
// coroutine of its own, so that the way it picks runs straight in the caller's wait.
asio::awaitable<bool> write_left(ClientLink& link, ApiReply& reply, const FirstWrite& first, unsigned version,
                                 bool& keep_alive, const ServeLimits& limits) {
    if (first.next == FirstWrite::Next::Rest) return rest_written(link, first.took, limits);
    if (first.next == FirstWrite::Next::Gather) return write_gathered(link, reply, version, keep_alive, limits);
    return write_streamed(link, reply, version, keep_alive, limits);
}

asio::awaitable<void> drain_before_close(ClientLink& link);

// Writes a failure reply of the gateway's own and ends the connection after it.
asio::awaitable<void> refuse_and_close(ClientLink& link, ApiReply reply, unsigned version, bool drain,
                                       const ServeLimits& limits) {
    bool keep_alive = false;
    const FirstWrite first = write_at_hand(link, reply, version, keep_alive);
    bool written = first.written;
    if (first.next != FirstWrite::Next::Done) written = co_await write_left(link, reply, first, version, keep_alive, limits);
    if (written) {
        boost::system::error_code ignored;
        link.socket.shutdown(tcp::socket::shutdown_send, ignored);
        if (drain) co_await drain_before_close(link);
    }
}

// A refusal for a request whose body cannot be framed as this gateway reads bodies: only
// the chunked coding is understood, it must come last, it must not be mixed with a length,
// and an HTTP/1.0 request may not use a coding at all.
std::optional<ApiReply> framing_refusal(const bhttp::request_header<RequestHeaders>& head) {
    const auto codings = head.find(bhttp::field::transfer_encoding);
    if (codings == head.end()) return std::nullopt;
    if (head.version() < 11) {
        return error_reply(400, "an HTTP/1.0 request cannot carry Transfer-Encoding", "invalid_request_error");
    }
    if (head.find(bhttp::field::content_length) != head.end()) {
        return error_reply(400, "a request cannot carry both Content-Length and Transfer-Encoding",
                           "invalid_request_error");
    }
    std::vector<std::string_view> names;
    for (auto it = codings; it != head.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
        for (const auto& coding : bhttp::token_list(it->value())) names.emplace_back(coding.data(), coding.size());
    }
    const auto is_chunked = [](std::string_view name) { return beast::iequals(name, "chunked"); };
    if (names.empty() || !is_chunked(names.back())) {
        return error_reply(400, "the request's transfer coding does not end in chunked", "invalid_request_error");
    }
    if (names.size() > 1) {
        return error_reply(501, "transfer codings other than chunked are not supported", "invalid_request_error",
                           "unsupported_transfer_coding");
    }
    return std::nullopt;
}

ApiReply head_failure_reply(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
        return error_reply(431, "the request head is too large", "invalid_request_error");
    }
    return error_reply(400, "the request is not valid HTTP", "invalid_request_error");
}

// Tells a client whose request head could not be read why, and ends the connection. Not a
// coroutine: the refusal is awaited straight from the run, its reply made outside the run's
// frame.
asio::awaitable<void> refuse_head(ClientLink& link, boost::system::error_code ec, const ServeLimits& limits) {
    return refuse_and_close(link, head_failure_reply(ec), 11, true, limits);
}

// True when the request's framing is refused, the refusal written and the connection ended.
asio::awaitable<bool> refused_framing(ClientLink& link, const bhttp::request_header<RequestHeaders>& head,
                                      const ServeLimits& limits) {
    auto refusal = framing_refusal(head);
    if (!refusal) co_return false;
    // The body's end cannot be found: nothing of it may be read as the next request.
    log::debug(kServeTarget, "request framing refused", {log::field("status", refusal->status)});
    co_await refuse_and_close(link, std::move(*refusal), head.version() >= 11 ? 11 : 10, true, limits);
    co_return true;
}

// The request as the handler sees it. Its header fields are moved out of the parser, which
// needs them no more: what the connection itself reads of them it has taken before. Its target
// is written into `target`, the text the last request's was, which has the room already.
ApiRequest request_from(Parser& parser, std::string target) {
    auto& head = parser.get();
    ApiRequest request;
    request.method = std::string(head.method_string());
    target.assign(head.target().data(), head.target().size());
    request.target = std::move(target);
    request.headers = std::move(static_cast<RequestHeaders&>(head));
    return request;
}

// Reads and drops what the client still sends for a short while after our last reply, so
// that closing with unread bytes does not reset the connection before the client has read
// that reply (a refused upload, for one).
asio::awaitable<void> drain_before_close(ClientLink& link) {
    std::array<char, 64 * 1024> scratch{};
    link.deadline.expires_after(kLinger);
    for (;;) {
        auto [ec, n] = co_await link.socket.async_read_some(asio::buffer(scratch), kTuple);
        if (ec) break;
    }
    link.deadline.expires_never();
}

void request_waiting(std::shared_ptr<void> owner, boost::system::error_code ec);

// What a connection keeps while it waits for its next request: its socket, its time limit and
// what it is served with; no buffer and no task. A request wakes it and is served in a task
// made for it, which ends once no further request is waiting.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket socket_, ClientPeer peer_, RequestHandler handler_,
               std::shared_ptr<const ServeLimits> limits_, std::unique_ptr<ConnectionLease> lease_,
               std::optional<ClientConnection> ends_)
        : socket(std::move(socket_)),
          deadline(socket, shortest_limit(*limits_)),
          watch(socket, &request_waiting),
          peer(std::move(peer_)),
          handler(std::move(handler_)),
          limits(std::move(limits_)),
          lease(std::move(lease_)),
          ends(std::move(ends_)) {}

    ~Connection() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }

    static std::chrono::milliseconds shortest_limit(const ServeLimits& limits) {
        return std::min({limits.head_timeout, limits.idle_timeout, limits.body_timeout, limits.write_timeout,
                         std::chrono::milliseconds(kLinger)});
    }

    tcp::socket socket;
    ConnectionDeadline deadline;
    // Looks for a hang-up while a request is answered, and waits for the next one after.
    HangupWatch watch;
    ClientPeer peer;
    RequestHandler handler;
    std::shared_ptr<const ServeLimits> limits;
    std::unique_ptr<ConnectionLease> lease;
    // Handed to each request as a part of the connection, not a record of its own.
    std::optional<ClientConnection> ends;
};

enum class BurstEnd { Idle, Close };

// One request in the making: its parser, what the handler sees of it, and its reply. Kept
// with the buffers rather than in the frame of the run: together they made that frame larger
// than asio keeps freed frames up to, so every run took it from the heap and gave it back.
struct Exchange {
    explicit Exchange(HeaderArena& arena)
        : parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeaderAllocator<char>(&arena))) {}

    Parser parser;
    BodyState body;
    ApiRequest request;
    ApiReply reply;
};

// The memory of a request's header fields, the request itself and the state its handler
// keeps, one at a time.
struct RequestRoom {
    HeaderArena arena;
    HandlerRoom handler;
    // What a reply written whole goes out from (ClientLink).
    WholeBuffers whole;
    PiecesAtHand at_hand;
    std::optional<Exchange> exchange;

    // The texts of the last request's target and body, kept for the room they have: a request
    // of the usual size then takes none from the heap for them.
    std::string target;

    // The last request's fields, parser and all, go first, then the memory they lay in.
    Exchange& next() {
        release();
        arena.reset();
        Exchange& made = exchange.emplace(arena);
        made.parser.get().body() = handler.take_body();
        return made;
    }

    void release() {
        if (!exchange) return;
        if (exchange->request.target.capacity() > target.capacity()) target = std::move(exchange->request.target);
        // A body left unread (or not taken out of the parser) is kept from there.
        handler.keep_body(std::move(exchange->parser.get().body()));
        exchange.reset();
    }
};

// The buffers a connection serves its requests with: what it reads, the text its reply heads
// are written into, and the room its requests are made in.
struct RunBuffers {
    beast::flat_buffer read;
    std::string head_text;
    std::unique_ptr<RequestRoom> room = std::make_unique<RequestRoom>();
};

// The buffers of one loop's connections while they serve requests, kept for the next
// requests once they are done: fresh buffers for every request cost allocations of sizes the
// heap has to consolidate for. A connection that waits holds none of them.
class RunBufferPool : public asio::execution_context::service {
public:
    using key_type = RunBufferPool;
    static asio::execution_context::id id;

    explicit RunBufferPool(asio::execution_context& context) : asio::execution_context::service(context) {}

    RunBuffers take() {
        if (spare_.empty()) return RunBuffers{};
        RunBuffers buffers = std::move(spare_.back());
        spare_.pop_back();
        return buffers;
    }

    void give(RunBuffers buffers) {
        if (spare_.size() >= kKept || buffers.read.capacity() > kLargestKept ||
            buffers.head_text.capacity() > kLargestHeadKept) {
            return;
        }
        buffers.read.clear();
        // What the last request held (its reply, its connection) is not kept with the buffers.
        buffers.room->release();
        spare_.push_back(std::move(buffers));
    }

private:
    static constexpr std::size_t kKept = 64;
    static constexpr std::size_t kLargestKept = 64 * 1024;
    static constexpr std::size_t kLargestHeadKept = 4 * 1024;

    void shutdown() override { spare_.clear(); }

    std::vector<RunBuffers> spare_;
};

asio::execution_context::id RunBufferPool::id;

// Buffers of the pool for as long as one run of requests lasts.
struct PooledRunBuffers {
    explicit PooledRunBuffers(RunBufferPool& pool_) : pool(pool_), buffers(pool_.take()) {}
    ~PooledRunBuffers() { pool.give(std::move(buffers)); }
    PooledRunBuffers(const PooledRunBuffers&) = delete;
    PooledRunBuffers& operator=(const PooledRunBuffers&) = delete;

    RunBufferPool& pool;
    RunBuffers buffers;
};

void serve_burst(std::shared_ptr<Connection> connection);

// The socket turned readable (or failed) while the connection waited for its next request.
void next_request(std::shared_ptr<Connection> connection, boost::system::error_code ec) {
    connection->deadline.expires_never();
    if (ec) {
        if (!is_quiet_end(ec) && ec != asio::error::bad_descriptor) log_connection_error(ec);
        return;
    }
    serve_burst(std::move(connection));
}

void request_waiting(std::shared_ptr<void> owner, boost::system::error_code ec) {
    next_request(std::static_pointer_cast<Connection>(std::move(owner)), ec);
}

// Waits, without a task or a buffer, for the next request. The hang-up watch's look, still
// queued on the socket after a request, waits on for it (it costs nothing when the request
// comes, as a readiness wait); where there is none, a readiness wait does. A receive that
// peeks would try its read at once (asio tries every read first, and the socket was just
// emptied) and read once more when the request comes, before the run reads it for real; a
// readiness wait started on a socket with nothing else queued costs a re-arm of the
// descriptor in the kernel.
void wait_for_request(std::shared_ptr<Connection> connection) {
    connection->deadline.expires_after(connection->limits->idle_timeout);
    if (connection->watch.wait_for_request()) return;
    auto& socket = connection->socket;
    socket.async_wait(tcp::socket::wait_read,
                      [connection = std::move(connection)](boost::system::error_code ec) mutable {
                          next_request(std::move(connection), ec);
                      });
}

// One run of requests and what ends it early: a hang-up of the client cancels the run
// wherever it is waiting, an upstream request included.
struct Burst final : HangupListener {
    void hung_up() override {
        client_left = true;
        hangup.emit(asio::cancellation_type::terminal);
    }

    asio::cancellation_signal hangup;
    bool client_left = false;
};

// Answers the requests the client has sent, in turn, until none is waiting or the
// connection should end.
asio::awaitable<BurstEnd> serve_requests(std::shared_ptr<Connection> held, Burst& burst) {
    Connection& connection = *held;
    HangupWatch& watch = connection.watch;
    PooledRunBuffers pooled(
        asio::use_service<RunBufferPool>(asio::query(connection.socket.get_executor(), asio::execution::context)));
    beast::flat_buffer& buffer = pooled.buffers.read;
    ClientLink link{connection.socket, connection.deadline, pooled.buffers.head_text, pooled.buffers.room->whole,
                    pooled.buffers.room->at_hand};
    const ServeLimits& limits = *connection.limits;
    for (;;) {
        if (buffer.size() == 0) {
            // The start of the first request of a run, known to be waiting (the socket turned
            // readable), read in this frame rather than in one more of its own. A read that
            // takes all there was tells the reactor so: the hang-up watch armed next then
            // waits for the next readiness instead of trying a receive that must fail.
            // Through the reactor, though its completion then goes through the queue: the loop
            // reads every client that turned readable before it serves the first, which was
            // measured cheaper than serving each through to its upstream send in turn.
            const DrainingRead first_read{buffer.prepare(kFirstRead)};
            auto [read_ec, n] = co_await link.socket.async_read_some(first_read, kTuple);
            if (!read_ec && n == 0) read_ec = asio::error::eof;
            if (read_ec) {
                if (!is_quiet_end(read_ec)) log_connection_error(read_ec);
                co_return BurstEnd::Close;
            }
            buffer.commit(n);
        }
        Exchange& exchange = pooled.buffers.room->next();
        Parser& parser = exchange.parser;
        parser.body_limit(boost::none);
        auto ec = parse_buffered(parser, buffer);
        if (!ec && !parser.is_header_done()) {
            link.deadline.expires_after(limits.head_timeout);
            auto [read_ec, n] = co_await bhttp::async_read_header(link.socket, buffer, parser, kTuple);
            link.deadline.expires_never();
            ec = link.deadline.timed_out(read_ec);
        }
        if (ec) {
            if (!is_quiet_end(ec) || ec == beast::error::timeout) log_connection_error(ec);
            // A client that sent something other than HTTP is told so; one that went quiet
            // or away is not written to.
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                co_await refuse_head(link, ec, limits);
            }
            co_return BurstEnd::Close;
        }
        // Only a request with a transfer coding can be refused for its framing: the refusal is
        // not made in this frame, which every request's run takes from asio's cache of frames.
        if (first_field(parser.get(), bhttp::field::transfer_encoding) && co_await refused_framing(link, parser.get(), limits)) {
            co_return BurstEnd::Close;
        }
        const bool wants_keep_alive = parser.get().keep_alive();
        BodyState& body = exchange.body;
        body.expects_continue = beast::iequals(first_field(parser.get(), bhttp::field::expect).value_or(""), "100-continue");
        ApiRequest& request = exchange.request;
        request = request_from(parser, std::move(pooled.buffers.room->target));
        request.room = &pooled.buffers.room->handler;
        if (connection.ends) request.connection = std::shared_ptr<ClientConnection>(held, &*connection.ends);
        // One reference for the reader to hold: a function that holds five keeps them on the heap.
        const BodySource source{link, buffer, parser, limits, body};
        request.read_body = [&source] {
            return read_request_body(source.link, source.buffer, source.parser, source.limits, source.body);
        };
        request.body_at_hand = [&source] {
            return request_body_at_hand(source.buffer, source.parser, source.limits, source.body);
        };
        watch.arm(burst, held);
        ApiReply& reply = exchange.reply;
        reply = co_await connection.handler(request, connection.peer);
        const unsigned version = parser.get().version();
        bool keep_alive = wants_keep_alive && (body.taken ? body.complete : parser.is_done());
        const FirstWrite first = write_at_hand(link, reply, version, keep_alive);
        bool written = first.written;
        // Most replies are written whole at once, without a wait or a frame for the rest.
        if (first.next != FirstWrite::Next::Done) written = co_await write_left(link, reply, first, version, keep_alive, limits);
        if (written && keep_alive && buffer.size() == 0) {
            // A client that has sent nothing more is waited for without the run.
            wait_for_request(held);
            co_return BurstEnd::Idle;
        }
        watch.disarm();
        if (!written) co_return BurstEnd::Close;
        if (!keep_alive) {
            boost::system::error_code ignored;
            link.socket.shutdown(tcp::socket::shutdown_send, ignored);
            if (!parser.is_done()) co_await drain_before_close(link);
            co_return BurstEnd::Close;
        }
    }
}

// Serves the requests the client has sent, in a task that lives as long as they last.
void serve_burst(std::shared_ptr<Connection> connection) {
    auto executor = connection->socket.get_executor();
    // From the memory asio keeps on the loop's thread for its own records: a burst per
    // request is the common case of a kept-alive client.
    auto burst = std::allocate_shared<Burst>(asio::recycling_allocator<Burst>());
    auto& hangup = burst->hangup;
    auto& run = *burst;
    // The connection ends with the run unless the run left it waiting for its next request:
    // the watch's look, which holds it, is then taken back.
    asio::co_spawn(executor, serve_requests(connection, run),
                   asio::bind_cancellation_slot(hangup.slot(), [burst, connection](std::exception_ptr failure, BurstEnd end) {
                       if (failure || end != BurstEnd::Idle) connection->watch.stop();
                       if (!failure || burst->client_left) return;
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                           log::debug(kServeTarget, "proxy connection error", {log::field("error", e.what())});
                       } catch (...) {
                           log::debug(kServeTarget, "proxy connection error", {log::field("error", "unknown")});
                       }
                   }));
}

}  // namespace

void start_connection(tcp::socket socket, ClientPeer peer, RequestHandler handler,
                      std::shared_ptr<const ServeLimits> limits, std::unique_ptr<ConnectionLease> lease,
                      std::optional<ClientConnection> ends) {
    // A streamed reply goes out in small writes; waiting for the client's acknowledgement
    // before each would hold every event back by the client's delayed-ack time.
    boost::system::error_code ignored_option;
    socket.set_option(tcp::no_delay(true), ignored_option);
    // Replies are first written without waiting (send), and requests read without waiting,
    // so an empty or full socket buffer must say so rather than block the loop.
    socket.non_blocking(true, ignored_option);
    // Its first reads then know when they emptied it (DrainingRead).
    system::report_what_receives_leave(socket.native_handle());
    auto executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(peer), std::move(handler),
                                                   std::move(limits), std::move(lease), std::move(ends));
    // The first look at the socket is taken on the connection's own loop, like every later one.
    asio::post(executor, [connection = std::move(connection)]() mutable { wait_for_request(std::move(connection)); });
}

}  // namespace qelt_core::serve
