/*
 * Checks how the client side of the agent's Unix socket turns replies and failures into results,
 * error texts and printed output. Each test has its own temporary root directory, in which it
 * finds nothing, a dead socket file or a fake agent with a canned reply, and it drives the client
 * coroutines on the fixture's io_context. Most requests run straight to their end; the timeout
 * test steps the io_context by hand instead, because it has to move a fake clock while its request
 * is still pending.
 */
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_client.hpp"
#include "support/async_run.hpp"
#include "support/fake_agent_socket.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qelt_core::Result;
using qelt_core::ipc::Response;
namespace request = qelt_core::ipc::request;

class AgentClient : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so neither pending handlers nor socket files
    // carry over from one to the next.
    boost::asio::io_context io;
    qelt_test::TempDir root;

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return qelt_test::run_to_end(io, std::move(task));
    }
    void run(boost::asio::awaitable<void> task) { qelt_test::run_to_end(io, std::move(task)); }
    Result<Response> ask(qelt_core::ipc::Request r) { return run(quorvane::agent_request(root.path(), std::move(r))); }
};

TEST_F(AgentClient, MissingSocketMeansNotRunningAndEachCallerSaysSoItsWay) {
    auto outcome = ask(request::Status{});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(quorvane::is_agent_not_running(outcome.error()));
    EXPECT_EQ(outcome.error().text(), "io: No such file or directory (os error 2)");

    auto hint = run(quorvane::query_agent_or_hint(root.path()));
    ASSERT_FALSE(hint);
    EXPECT_EQ(hint.error().text(), "Quorvane Qelt isn't running; start it with `quorvane service start`");

    std::ostringstream out;
    // The outcome is moved in here, so the checks that read it have to come before this call.
    auto printed = quorvane::print_agent_reply(std::move(outcome), "done", out);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().text(), "agent not reachable: io: No such file or directory (os error 2)");
    EXPECT_EQ(out.str(), "");
}

TEST_F(AgentClient, SocketWithoutListenerIsConnectionRefusedAndAlsoNotRunning) {
    // A socket file left behind by an agent that is gone.
    std::filesystem::create_directories(root.path() / "state");
    const auto path = root.path() / "state" / "quorvane.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Binding creates the socket file and closing the descriptor doesn't remove it. As listen is
    // never called, a later connect finds the file but gets refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    auto outcome = ask(request::Status{});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(quorvane::is_agent_not_running(outcome.error())) << outcome.error().text();
    EXPECT_NE(outcome.error().text().find("Connection refused"), std::string::npos);
}

TEST_F(AgentClient, RepliesOfEachKindBecomeOutputOrTheRightError) {
    qelt_test::FakeAgentSocket agent(root.path());
    struct Case {
        std::string reply;
        std::string query_error;  // of query_agent_or_hint
        std::string print_error;  // of print_agent_reply; empty: printed
    };
    // The same Err reply reads differently in the two columns: the query wants a status and quotes
    // the whole reply with its escapes, while the printer passes on the agent's bare message.
    const Case cases[] = {
        {R"("Ok")", "unexpected reply from the agent: Ok", ""},
        {R"({"Err":"no \"update\" staged"})", R"(unexpected reply from the agent: Err("no \"update\" staged"))",
         R"(no "update" staged)"},
    };
    for (const auto& c : cases) {
        agent.reply_with(c.reply);
        auto queried = run(quorvane::query_agent_or_hint(root.path()));
        ASSERT_FALSE(queried);
        EXPECT_EQ(queried.error().text(), c.query_error);

        std::ostringstream out;
        auto printed = quorvane::print_agent_reply(ask(request::Reload{}), "reloaded", out);
        if (c.print_error.empty()) {
            EXPECT_TRUE(printed);
            EXPECT_EQ(out.str(), "reloaded\n");
        } else {
            ASSERT_FALSE(printed);
            EXPECT_EQ(printed.error().text(), c.print_error);
            EXPECT_EQ(out.str(), "");
        }
    }
    EXPECT_EQ(agent.requests().back(), R"("Reload")");

    // This one reply serves both calls below: a status is what the query wants, but an error for a
    // command that expects a plain Ok.
    agent.reply_with(R"({"Status":{"version":"2.0.0","phase":"idle","engines":[],"update_available":null}})");
    auto snapshot = run(quorvane::query_agent_or_hint(root.path()));
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(snapshot->version, "2.0.0");
    std::ostringstream out;
    auto printed = quorvane::print_agent_reply(ask(request::UpdateNow{}), "never shown", out);
    ASSERT_FALSE(printed);
    EXPECT_TRUE(printed.error().text().starts_with("unexpected reply from the agent: Status(StatusSnapshot {"))
        << printed.error().text();
    EXPECT_EQ(out.str(), "");
}

TEST_F(AgentClient, AnAgentThatNeverAnswersTimesOutAfterFiveSeconds) {
    qelt_test::FakeAgentSocket agent(root.path());
    agent.reply_with(std::nullopt);
    qelt_test::FakeClock clock;
    std::optional<Result<Response>> outcome;
    boost::asio::co_spawn(io, quorvane::agent_request(root.path(), request::Status{}, clock),
                          [&](std::exception_ptr, Result<Response> r) { outcome = std::move(r); });
    // This deadline runs in real time and only keeps a failing test from hanging. The five seconds
    // under test pass on the fake clock.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!agent.wait_for_requests(1, 0ms) && std::chrono::steady_clock::now() < deadline) io.run_one_for(5ms);
    ASSERT_EQ(agent.requests().size(), 1u);
    // Runs the handlers that are ready without waiting for more, so an answer given too early
    // would show in the next check.
    io.poll();
    EXPECT_FALSE(outcome) << "answered before the limit";
    ASSERT_EQ(clock.sleeps(), std::vector<qelt_core::Clock::Duration>{5s});
    clock.advance(5s);
    while (!outcome && std::chrono::steady_clock::now() < deadline) io.run_one_for(5ms);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().text(), "the agent didn't answer in time");
    // The agent took the request and was merely silent, so callers must not treat a timeout as an
    // agent that isn't running.
    EXPECT_FALSE(quorvane::is_agent_not_running(outcome->error()));
}

TEST_F(AgentClient, StopAgentReturnsAtOnceWhenNoAgentRuns) {
    std::ostringstream err;
    const auto started = std::chrono::steady_clock::now();
    run(quorvane::stop_agent(root.path(), err));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(err.str(), "");
}

TEST_F(AgentClient, StopAgentPollsAnAgentThatStaysAndWarnsAtTheDeadline) {
    qelt_test::FakeAgentSocket agent(root.path());
    agent.reply_with(R"("Ok")");
    std::ostringstream err;
    // These limits are real time: 300 ms with pauses of 20 ms leaves room for about 15 polls, so
    // expecting one Shutdown and at least two Status requests holds on a slow machine too.
    run(quorvane::stop_agent(root.path(), err, quorvane::StopTimings{.wait_limit = 300ms, .poll_pause = 20ms}));
    EXPECT_EQ(err.str(), "warning: agent still running after shutdown request; continuing\n");
    const auto requests = agent.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], R"("Shutdown")");
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i], R"("Status")");
}

}  // namespace
