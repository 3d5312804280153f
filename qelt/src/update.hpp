#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"

// The `update` command: the running agent checks for or applies an update; this command only
// asks it to and says what was triggered.
namespace quorvane {

// "update check triggered; see {hint}".
std::string update_check_message(const std::string& hint);
// "update apply triggered; the daemon restarts itself if one is available".
std::string update_apply_message();

boost::asio::awaitable<qelt_core::Status> run_update(std::filesystem::path root, bool check, std::ostream& out);

}  // namespace quorvane
