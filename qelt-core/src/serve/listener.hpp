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
};

// Where the next accepted client is served: the executor its socket and task live on, and
// the handler of its requests.
struct ConnectionHome {
    boost::asio::any_io_executor executor;
    RequestHandler handler;
};

// Asked before each accept, so that the socket is made on the executor that serves it.
using HandlerFactory = std::function<ConnectionHome()>;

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
