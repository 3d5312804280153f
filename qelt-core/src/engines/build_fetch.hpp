#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "transport/http/client.hpp"

namespace qelt_core::engines {

// How an engine makes sure one of its builds ("llama-cpp", "llama-swap", "whisper-cpp") is
// installed in a directory: from the artifact store in the agent; by a test's own means in
// engine tests.
using BuildFetcher =
    std::function<boost::asio::awaitable<Status>(transport::http::Client client, std::string build, std::filesystem::path dest)>;

// The artifact store's engine fetch, unpacking on `pool`: the first build the store lists in
// the GPU probe's order (a Vulkan build first where it found a GPU tool, the CPU build last).
BuildFetcher store_build_fetcher(boost::asio::any_io_executor pool);

}  // namespace qelt_core::engines
