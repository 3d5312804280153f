/*
 * Settles whether a request's client socket belongs to the user this process runs as, and builds
 * the refusal for others. Both ends of the connection go to the system's socket lookup, and the
 * verdict is stored in the request's connection details, so a later call on the same details skips
 * the lookup.
 */
#include "serve/local_user.hpp"

#include <cstring>

#include "system/host.hpp"
#include "system/socket_owner.hpp"

namespace qelt_core::serve {
namespace {

system::TcpEnd end_of(const boost::asio::ip::tcp::endpoint& endpoint) {
    system::TcpEnd end;
    end.port = endpoint.port();
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        // An IPv4 address fills just the first four bytes and leaves `v6` as it was.
        std::memcpy(end.address.data(), bytes.data(), bytes.size());
    } else {
        end.v6 = true;
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(end.address.data(), bytes.data(), bytes.size());
    }
    return end;
}

}  // namespace

bool is_agent_user_client(ApiRequest& request) {
    if (!request.connection) return true;
    ClientConnection& connection = *request.connection;
    // The client's own socket: its local end is the client's address, its other end ours.
    if (!connection.agent_user) {
        // No owner found gives false, which is stored like a real verdict and not looked up again.
        const auto owner = system::tcp_socket_owner(end_of(connection.client), end_of(connection.server));
        connection.agent_user = owner && *owner == system::effective_user_id();
    }
    return *connection.agent_user;
}

ApiReply foreign_user_reply() {
    return error_reply(403,
                       "this route spends this device's credentials or runs code, and serves only the user the agent "
                       "runs as; other local users may use the local engine",
                       "permission_error", "local_user_not_allowed");
}

}  // namespace qelt_core::serve
