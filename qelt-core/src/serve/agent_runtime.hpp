#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "serve/agent_queue.hpp"

// What runs the local API's agent requests: the agent framework on its loopback port when one
// is configured on this device, else a fixed answer that says so.
namespace qelt_core::serve {

// With `configured`, requests go as compact JSON to
// "http://127.0.0.1:{QELT_AGENT_BACKEND_PORT}/v1/chat/completions" and its JSON reply comes back
// (a failed exchange, a 4xx or 5xx status or a reply that is not JSON is an "http: {}" error);
// without, every request gets the fixed "not yet configured" chat completion. The choice holds
// for the life of the process.
std::shared_ptr<AgentRunner> new_agent_backend(boost::asio::any_io_executor executor, bool configured);

// The fixed answer of a device without an agent framework.
json::Value unconfigured_agent_reply();

}  // namespace qelt_core::serve
