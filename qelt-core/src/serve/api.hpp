#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/error.hpp"
#include <boost/beast/http/fields.hpp>

// One exchange of the local API as the request handler sees it, apart from the socket: the
// request head with a way to pull its body, and the reply with a body held in memory or
// produced while the client reads it.
namespace qelt_core::serve {

inline constexpr std::string_view kServeTarget = "qelt_core::serve";

// Why a request body could not be had.
enum class BodyFailure {
    TooLarge,  // over the gateway's body limit: 413
    Unreadable,  // the client stopped sending, sent garbage, or was too slow: 400
};

struct BodyRead {
    std::optional<std::string> body;  // set on success
    BodyFailure failure = BodyFailure::Unreadable;
};

// The TCP connection a loopback request came on: both ends, for the check of which local
// user holds the client's end (serve/local_user.hpp), which is made once per connection.
struct ClientConnection {
    boost::asio::ip::tcp::endpoint client;
    boost::asio::ip::tcp::endpoint server;
    // Whether the client's end is held by the agent's own user, once looked up: neither the
    // socket's owner nor ours changes while the connection lasts.
    std::optional<bool> agent_user;
};

// Memory for the header fields of one request at a time, kept by the connection's buffers from
// one request to the next: a request's few fields then cost no trip to the heap each. What does
// not fit comes from the heap. Reset only once nothing taken from it is alive.
class HeaderArena {
public:
    static constexpr std::size_t kSize = 2048;

    void* allocate(std::size_t size, std::size_t alignment);
    void deallocate(void* memory, std::size_t size) noexcept;
    void reset() noexcept { used_ = 0; }

private:
    alignas(std::max_align_t) std::byte block_[kSize];
    std::size_t used_ = 0;
};

// Allocates from an arena, or from the heap without one (a request made other than by a
// connection). A copy of the fields always goes to the heap: only the request holds the arena.
template <typename T>
struct HeaderAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using propagate_on_container_copy_assignment = std::false_type;
    using is_always_equal = std::false_type;

    HeaderAllocator() = default;
    explicit HeaderAllocator(HeaderArena* arena_) : arena(arena_) {}
    template <typename U>
    HeaderAllocator(const HeaderAllocator<U>& other) : arena(other.arena) {}

    T* allocate(std::size_t n) {
        if (!arena) return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* memory, std::size_t n) noexcept {
        if (!arena) return ::operator delete(memory);
        arena->deallocate(memory, n * sizeof(T));
    }
    HeaderAllocator select_on_container_copy_construction() const { return HeaderAllocator(); }
    template <typename U>
    bool operator==(const HeaderAllocator<U>& other) const {
        return arena == other.arena;
    }

    HeaderArena* arena = nullptr;
};

using RequestHeaders = boost::beast::http::basic_fields<HeaderAllocator<char>>;

// Room for the state of what answers one request at a time (its forwarding), kept by the
// connection's buffers from one request to the next: that state is too large for the frames
// asio recycles, and would otherwise come from the heap for every request.
class HandlerRoom {
public:
    static constexpr std::size_t kSize = 2304;

    // The room, when it is free and large enough; else null (the caller then uses the heap).
    void* take(std::size_t size, std::size_t alignment) noexcept;
    void give(void* memory) noexcept;

    // The text a finished request's body was read into, handed back by what answered it: the
    // next request's body is read into it again, rather than into a text of its own from the
    // heap. One past kLargestBodyKept is let go.
    void keep_body(std::string&& body) noexcept;
    std::string take_body() noexcept { return std::move(body_); }

    static constexpr std::size_t kLargestBodyKept = 64 * 1024;

private:
    alignas(std::max_align_t) std::byte block_[kSize];
    bool taken_ = false;
    std::string body_;
};

struct ApiRequest {
    std::string method;  // as sent: "GET", "POST", …
    std::string target;  // origin form, query included
    RequestHeaders headers;
    // Reads the whole body, at most once. Not calling it leaves the body unread, and the
    // connection is then closed after the reply instead of being kept for the next request.
    std::function<boost::asio::awaitable<BodyRead>()> read_body;
    // The body without a wait, when the connection has all of it in already (or knows it
    // cannot be had): a request that came in one piece is then read without a coroutine of
    // its own. None when it must be waited for through read_body; unset, read_body always is.
    std::function<std::optional<BodyRead>()> body_at_hand;
    // Set by the listener for a loopback client; a connection's requests come one at a time.
    std::shared_ptr<ClientConnection> connection;
    // Set by the connection; it outlives the request's handling.
    HandlerRoom* room = nullptr;

    // The target's path without its query; "/" when empty.
    std::string_view path() const;
};

// A reply body produced piece by piece while the client reads it.
class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    // The next piece; an empty text once the body has ended. An error ends the client's
    // reply abruptly (its status has already gone out).
    virtual boost::asio::awaitable<Result<std::string>> next() = 0;
    // next() for a writer that only passes the bytes on: the piece stays valid until the next
    // call, so a stream that holds its bytes in a buffer of its own hands them out without a
    // copy. Calls to next() and next_view() are not mixed on one stream.
    virtual boost::asio::awaitable<Result<std::string_view>> next_view();
    // The next piece when it is at hand already, without waiting (an empty view at the end of
    // the body), none when it would have to be waited for or failed (next_view() then says
    // how). Its bytes, and those of the pieces before it since the last next_view(), stay
    // valid until the next next_view(): a writer gathers them into one write.
    virtual std::optional<std::string_view> ready_view() { return std::nullopt; }
    // The body's size when it is known before the first piece.
    virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
    // Asked once, before the first piece, by a writer that sends the body in chunked coding:
    // true when the pieces come framed as chunks already, the last chunk included, and go out
    // as they are.
    virtual bool relay_chunks() { return false; }

private:
    std::string viewed_;
};

struct ApiReply {
    unsigned status = 200;
    // A Content-Type that lies in the memory of `stream` (an upstream reply's head) rather than
    // in a field of its own, valid while the stream is; written ahead of `headers`, which then
    // hold none.
    std::optional<std::string_view> content_type;
    // "Vary: Origin", which every reply of the local API carries, written ahead of `headers`
    // (a Vary of theirs is then left out) without a field of its own to allocate.
    bool vary_origin = false;
    boost::beast::http::fields headers;
    std::string body;
    // When set, the body comes from here instead of `body`.
    std::unique_ptr<ReplyStream> stream;
};

// A reply with that status and nothing else.
ApiReply status_reply(unsigned status);
ApiReply json_reply(unsigned status, std::string body);
// A failure reply as OpenAI-style clients read one: {"error":{"message","type","param","code"}}.
// Every failure the gateway gives (4xx and 5xx) goes through here, so that no client is left
// with an empty body to guess from. An empty code is written as null.
ApiReply error_reply(unsigned status, std::string_view message, std::string_view type,
                     std::string_view code = {});

// 413 for a body over the limit, else 400, as error_reply gives them.
ApiReply body_failure_reply(BodyFailure failure);

// True for an IPv4 address in 127.0.0.0/8 and for ::1 exactly; an IPv4-mapped ::ffff:127.x
// is not loopback, so a dual-stack socket cannot disguise a remote client.
bool is_loopback_client(std::string_view address);

// The address a client connected from, told loopback or not once, when it connected: the
// requests of a kept-alive connection then need no parse of it each.
struct ClientPeer {
    explicit ClientPeer(std::string address_) : address(std::move(address_)), loopback(is_loopback_client(address)) {}

    std::string address;
    bool loopback;
};

}  // namespace qelt_core::serve
