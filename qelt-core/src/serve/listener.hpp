#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "foundation/watch.hpp"
#include "serve/connection.hpp"
#include "serve/limits.hpp"

// The serving port: bound on loopback, or on every interface while peer serving is on, and
// bound again whenever that switch changes. Each accepted client is served in a task of its
// own.
namespace qelt_core::serve {

struct ListenerConfig {
    std::uint16_t port = 0;
    ServeLimits limits;
    // Where connection tasks run, each on a strand of its own (the runtime's threads).
    boost::asio::any_io_executor connections;
};

// The handler of one new connection, made when it is accepted.
using HandlerFactory = std::function<RequestHandler()>;

// Runs until the publisher of `lan_switch` is gone (success). The very first bind failing
// ends it with "serving port {} is already in use by another process" or "cannot bind
// serving port {}: {}"; later bind failures are retried every `bind_retry` or at a switch
// change. Accept failures (descriptors or memory exhausted, aborted connections) are logged
// and retried after `accept_retry`; they never end it. After each bind it publishes on
// `lan_state` whether it listens beyond loopback. Connections past the limits are closed at
// once, without a reply.
boost::asio::awaitable<Status> run_listener(ListenerConfig config, WatchReceiver<bool> lan_switch,
                                            WatchSender<bool> lan_state, HandlerFactory make_handler);

}  // namespace qelt_core::serve
