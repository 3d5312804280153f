#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "foundation/error.hpp"

namespace qelt_core::update {

// The control plane's latest agent version when it is newer than this agent, else none.
// The URL is QELT_VERSION_CHECK_URL, else "{base}/devices/agent/latest-version"; no key is sent.
boost::asio::awaitable<Result<std::optional<std::string>>> check_latest_version(const control::ControlClient& client);

}  // namespace qelt_core::update
