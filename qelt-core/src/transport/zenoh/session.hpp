#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "foundation/refusal_log.hpp"
#include "transport/http/cancel.hpp"
#include "transport/zenoh/config.hpp"

// A Zenoh 1.x client session: one link at a time to one of the configured routers, over
// which the agent declares its subscriber and puts its reports. The session keeps itself
// connected: when the link dies it reconnects with back-off and re-declares its subscribers.
namespace qelt_core::transport::zenoh {

// The session's time source is the project's task clock, so that tests drive it with the
// shared fake clock.
using Clock = qelt_core::Clock;

struct Sample {
    std::string key;                    // the concrete key the sample was put on
    std::vector<std::uint8_t> payload;  // the payload bytes as put
};

enum class LinkState : std::uint8_t {
    Up,            // a router link is open and subscribers are declared on it
    Reconnecting,  // the link died; the session is retrying the endpoints
    Closed,        // close() was called; nothing more happens
};

std::string_view link_state_name(LinkState state);  // "up", "reconnecting", "closed"

struct SessionOptions {
    // Time source of keep-alives, lease, back-off and the open and close bounds; steady clock
    // when null.
    std::shared_ptr<Clock> clock;
    std::chrono::milliseconds open_timeout{10'000};
    std::chrono::milliseconds close_timeout{10'000};
    // Our lease, announced to the router; keep-alives go out at a quarter of the shorter of
    // ours and the router's.
    std::chrono::milliseconds lease{10'000};
    // Waits between rounds over the endpoints after a link loss: steps of 2 s doubling to
    // 30 s, each wait drawn at random within its step (the first one after a good link
    // anywhere from 0 to the first step). A link that dies before it has been up for
    // reconnect_stable counts as a failed round, so a router that accepts links and then
    // breaks them is tried ever more rarely instead of every few seconds.
    std::chrono::milliseconds reconnect_initial{2'000};
    std::chrono::milliseconds reconnect_max{30'000};
    std::chrono::milliseconds reconnect_stable{30'000};
    // Where within its step each wait falls (a number in [0, 1]); none: at random. Tests pin it.
    std::function<double()> reconnect_draw;
    // Ends an open() still in progress when cancelled (a stop asked for while the router does
    // not answer); open() then fails with "cancelled". A session once open is unaffected.
    std::optional<http::CancelHandle> cancel;
    // Where the warnings about what the router sent and we refused go, limited per kind;
    // none: the session's own.
    std::shared_ptr<log::RefusalWarnings> refusals;
    // Largest batch we accept and send (the router's may lower it).
    std::uint16_t batch_size = 65'535;
    // Largest message reassembled from fragments; a longer chain is dropped.
    std::size_t max_message_size = 16u << 20;
    // Puts queued for sending at most; a put that finds the queue full is dropped, as a
    // Zenoh put with the default (drop) congestion control is, and put() says so.
    std::size_t send_queue_capacity = 8192;
    // Called on every change of the link state, from the session's strand.
    std::function<void(LinkState)> on_link_state;
};

// The receiving end of one subscription. Samples arrive in the order the router sent them
// and queue up in a bounded queue; when the queue is full the session stops reading from
// the router until the owner catches up.
class Subscriber {
public:
    virtual ~Subscriber() = default;

    // The next sample. Fails with the message "Disconnected" once the subscription is closed
    // (undeclared, or its session closed); samples that were already queued are delivered first.
    virtual boost::asio::awaitable<Result<Sample>> next() = 0;
    // A queued sample when there is one, without waiting.
    virtual std::optional<Sample> try_next() = 0;
    virtual const std::string& key_expr() const = 0;
    virtual bool is_closed() const = 0;
    // Undeclares the subscription on the router and closes the queue.
    virtual void undeclare() = 0;
};

// Shared by every task that publishes. Letting the last handle go closes the session as
// close() would (without waiting); the handle must go before the io_context it runs on.
class Session {
public:
    virtual ~Session() = default;

    // Opens a client session: tries the configured endpoints in order until one completes
    // the handshake (and authentication when a user is configured), all within
    // options.open_timeout. Failure: zenoh kind, e.g. "zenoh: unable to connect to any of
    // [\"tcp/host:7447\"]: tcp/host:7447: Connection refused (os error 111)"; "cancelled" when
    // options.cancel ended it. The session runs on a strand of the awaiting coroutine's executor.
    static boost::asio::awaitable<Result<std::shared_ptr<Session>>> open(Config config, SessionOptions options = {});

    // Puts a payload on a key expression with the default options (reliable, no encoding,
    // no timestamp, no attachment). Safe to call from any thread; returns once the message is
    // queued for sending. Failures (zenoh kind): an invalid key expression; "session closed";
    // "link down: put dropped" when the link is down and "send queue full: put dropped" when
    // the send queue is full (the router or the network does not keep up), the put then
    // being dropped.
    virtual Status put(std::string_view key_expr, std::span<const std::uint8_t> payload) = 0;
    Status put(std::string_view key_expr, std::string_view payload) {
        return put(key_expr, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    }

    // Like put, but waits for room in the send queue instead of dropping when it is full; a put
    // made while the link is down is dropped and reported as put() reports it.
    virtual boost::asio::awaitable<Status> async_put(std::string key_expr, std::vector<std::uint8_t> payload) = 0;

    // Declares a subscriber on a concrete key (no wildcards). It stays declared across
    // reconnections until undeclared or until the session closes. Failures (zenoh kind): an
    // invalid key expression; "session closed".
    virtual boost::asio::awaitable<Result<std::shared_ptr<Subscriber>>> declare_subscriber(
        std::string key_expr, std::size_t queue_capacity = 256) = 0;

    // Sends CLOSE to the router, ends the link and closes every subscriber; bounded by
    // options.close_timeout. Idempotent.
    virtual boost::asio::awaitable<void> close() = 0;

    virtual LinkState link_state() const = 0;
    // Our 16-byte Zenoh id in lowercase hexadecimal (least significant byte first, as on the wire).
    virtual std::string zid() const = 0;
    // The router's id once a link is or was open, else empty.
    virtual std::string router_zid() const = 0;
};

}  // namespace qelt_core::transport::zenoh
