#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"

// The `serve` command: the running agent starts (or, with --stop, stops) serving a deployed model.
namespace quorvane {

boost::asio::awaitable<qelt_core::Status> run_serve(std::filesystem::path root, std::string model, bool stop,
                                                    std::ostream& out);

}  // namespace quorvane
