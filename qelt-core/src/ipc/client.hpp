#pragma once

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "foundation/paths.hpp"
#include "ipc/messages.hpp"

// The client half of the local control socket `state/quorvane.sock`, used by the command
// line: one compact JSON Request line out, one Response line back.
namespace qelt_core::ipc {

// One request and its reply over a new connection to the agent of the data root. Connection
// and read failures are Io, an unreadable or missing reply is Json. No time limit of its own:
// callers bound it.
boost::asio::awaitable<Result<Response>> ipc_client_request(Root root, Request request);

}  // namespace qelt_core::ipc
