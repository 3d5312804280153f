/*
 * Sends requests to the running agent and turns the outcomes into results and messages for the
 * command line. The exchanges here go through agent_request, which races each one against a timer.
 * The callers then sort failures with is_agent_not_running: for stop_agent that answer means the
 * work is done, for query_agent_or_hint it means the user should be told how to start the agent.
 */
#include "agent_client.hpp"

#include <cerrno>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/settings.hpp"
#include "ipc/client.hpp"

namespace quorvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using qelt_core::CoreError;
using qelt_core::ErrorKind;
using qelt_core::Result;
using qelt_core::ipc::Request;
using qelt_core::ipc::Response;
using qelt_core::status::StatusSnapshot;

namespace {

constexpr std::string_view kDisplayName = "Quorvane Qelt";

CoreError unexpected_reply(const Response& reply) {
    return CoreError::message(
        fmt::format("unexpected reply from the agent: {}", qelt_core::ipc::format_response_debug(reply)));
}

}  // namespace

asio::awaitable<Result<Response>> agent_request(std::filesystem::path root, Request request, qelt_core::Clock& clock) {
    // Both sides are built as named awaitables first: the race cancels the exchange (and
    // with it the connection) when the timer wins.
    auto exchange = qelt_core::ipc::ipc_client_request(std::move(root), std::move(request));
    auto limit = clock.sleep_for(kAgentRequestLimit);
    auto race = std::move(exchange) || std::move(limit);
    auto first = co_await std::move(race);
    // Index 0 is the exchange. Its own error is a returned value, not an exception, so it wins the
    // race just as a reply does and reaches the caller unchanged.
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return qelt_core::fail(CoreError::message(std::string(kAgentTimeoutText)));
}

asio::awaitable<Result<Response>> agent_request(std::filesystem::path root, Request request) {
    auto clock = qelt_core::system_clock();
    auto exchange = agent_request(std::move(root), std::move(request), *clock);
    // Awaited here and not handed back to the caller, because the exchange holds a reference to
    // the clock, which must live until it ends.
    co_return co_await std::move(exchange);
}

bool is_agent_not_running(const CoreError& error) {
    if (error.kind() != ErrorKind::Io) return false;
    const auto& code = error.io_error().code;
    // An I/O error without a code doesn't show that the agent is absent, so it counts as a
    // different failure.
    if (!code) return false;
    return code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused;
}

asio::awaitable<void> stop_agent(std::filesystem::path root, std::ostream& err, StopTimings timings) {
    auto clock = qelt_core::system_clock();
    {
        auto shutdown = agent_request(root, qelt_core::ipc::request::Shutdown{});
        // The outcome is ignored because neither a reply nor an error proves that the agent is
        // gone; the polling below decides that.
        [[maybe_unused]] auto ignored = co_await std::move(shutdown);
    }
    const auto deadline = clock->now() + timings.wait_limit;
    for (;;) {
        // Tested only between polls, so the wait can overrun. With the default timings a poll
        // begun just before 20 seconds may take 5 more, and the pause follows before the warning
        // appears.
        if (clock->now() >= deadline) {
            err << kStillRunningWarning << std::flush;
            co_return;
        }
        auto poll = agent_request(root, qelt_core::ipc::request::Status{});
        auto outcome = co_await std::move(poll);
        // Only a missing or refusing socket ends the wait. A reply, a time-out or another error
        // leaves open that the agent still runs, so polling goes on.
        if (!outcome && is_agent_not_running(outcome.error())) co_return;
        auto pause = clock->sleep_for(timings.poll_pause);
        co_await std::move(pause);
    }
}

std::string start_command() { return qelt_core::format_command_hint("service start"); }

asio::awaitable<Result<StatusSnapshot>> query_agent_or_hint(std::filesystem::path root) {
    auto exchange = agent_request(std::move(root), qelt_core::ipc::request::Status{});
    auto outcome = co_await std::move(exchange);
    if (outcome) {
        // The pointer is null for a reply of another kind; the snapshot is copied out because it
        // belongs to the local outcome.
        if (const auto* snapshot = outcome->snapshot()) co_return *snapshot;
        co_return qelt_core::fail(unexpected_reply(*outcome));
    }
    if (is_agent_not_running(outcome.error()))
        co_return qelt_core::fail(
            CoreError::message(fmt::format("{} isn't running; start it with `{}`", kDisplayName, start_command())));
    co_return qelt_core::fail(CoreError::message(fmt::format("couldn't reach the agent: {}", outcome.error().text())));
}

qelt_core::Status print_agent_reply(Result<Response> outcome, std::string_view message, std::ostream& out) {
    if (!outcome) return qelt_core::fail(CoreError::message(fmt::format("agent not reachable: {}", outcome.error().text())));
    if (outcome->is_ok()) {
        out << message << '\n' << std::flush;
        return {};
    }
    if (const auto* text = outcome->error_text()) return qelt_core::fail(CoreError::message(*text));
    return qelt_core::fail(unexpected_reply(*outcome));
}

}  // namespace quorvane
