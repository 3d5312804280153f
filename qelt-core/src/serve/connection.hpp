#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "serve/api.hpp"
#include "serve/limits.hpp"

// One accepted client of the serving gateway, spoken to as an HTTP/1.1 server: requests in
// turn, each answered by the request handler, kept alive between requests.
namespace qelt_core::serve {

using RequestHandler = std::function<boost::asio::awaitable<ApiReply>(ApiRequest& request, const ClientPeer& peer)>;

// Held for as long as a connection is open (the listener counts them by it).
class ConnectionLease {
public:
    virtual ~ConnectionLease() = default;
};

// Serves the connection until the client leaves, breaks the protocol, or outstays a limit
// (a head that takes too long, an idle keep-alive, a reply it does not read); returns at
// once. A client that goes away while its request is being answered cancels that work,
// upstream requests included. Failures end the connection with the debug event "proxy
// connection error". Between requests the connection holds no buffer and no task.
// `ends`, given for a loopback client, goes with each of its requests (ApiRequest::connection).
void start_connection(boost::asio::ip::tcp::socket socket, ClientPeer peer, RequestHandler handler,
                      std::shared_ptr<const ServeLimits> limits, std::unique_ptr<ConnectionLease> lease,
                      std::optional<ClientConnection> ends = std::nullopt);

}  // namespace qelt_core::serve
