#pragma once

#include <filesystem>
#include <ostream>

#include <boost/asio/awaitable.hpp>

#include "agent_client.hpp"
#include "foundation/error.hpp"

// The `reset` command: stop the agent and clear what was deployed; --hard also deregisters the
// device and removes its session, --artifacts also the downloaded engines and models.
namespace quorvane {

boost::asio::awaitable<qelt_core::Status> run_reset(std::filesystem::path root, bool hard, bool artifacts,
                                                    std::ostream& out, std::ostream& err, StopTimings stop = {});

}  // namespace quorvane
