#include "serve.hpp"

#include <fmt/format.h>

#include "agent_client.hpp"
#include "model_select.hpp"

namespace quorvane {

boost::asio::awaitable<qelt_core::Status> run_serve(std::filesystem::path root, std::string model, bool stop,
                                                    std::ostream& out) {
    auto find = find_agent_model(std::move(model), root);
    auto found = co_await std::move(find);
    if (!found) co_return qelt_core::fail(std::move(found.error()));
    // Whether it already served is the agent's to judge; its answer is what the user sees.
    auto exchange = agent_request(std::move(root), qelt_core::ipc::request::SetServing{found->pipeline_id, !stop});
    auto reply = co_await std::move(exchange);
    const std::string name = model_display_name(*found);
    co_return print_agent_reply(std::move(reply),
                                stop ? fmt::format("Stopped serving {}.", name) : fmt::format("Serving {}.", name), out);
}

}  // namespace quorvane
