#pragma once

#include "serve/api.hpp"

// Who on this machine may make the gateway spend the device's credentials (cloud provider
// keys, the membership credential sent to peers) or run code (the agent route). The serving
// port listens on loopback for every local user; the local engine is open to all of them,
// those routes only to the user the agent runs as.
namespace qelt_core::serve {

// Whether a loopback client is the agent's own user: the uid holding the client's end of the
// connection in the kernel's socket table equals this process's effective uid. A client whose
// socket is not found is not. A request without connection details (built in-process, never
// one from the listener) counts as the agent's own.
bool is_agent_user_client(ApiRequest& request);

// 403 with an OpenAI-style error body, for another local user on a route that is not theirs.
ApiReply foreign_user_reply();

}  // namespace qelt_core::serve
