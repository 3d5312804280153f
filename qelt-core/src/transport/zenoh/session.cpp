#include "transport/zenoh/session.hpp"

namespace qelt_core::transport::zenoh {

std::string_view link_state_name(LinkState state) {
    switch (state) {
        case LinkState::Up: return "up";
        case LinkState::Reconnecting: return "reconnecting";
        case LinkState::Closed: return "closed";
    }
    return "closed";
}

boost::asio::awaitable<Result<std::shared_ptr<Session>>> Session::open(Config, SessionOptions) {
    co_return fail(CoreError::zenoh("session not available yet"));
}

}  // namespace qelt_core::transport::zenoh
