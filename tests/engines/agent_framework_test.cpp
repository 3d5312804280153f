/*
 * Checks the agent sidecar from its environment settings down to its process: how the
 * configuration and command are built, and how the reconciler fetches the framework, starts the
 * agent, reports on it, restarts it and stops it. A shell script named python3 stands in for the
 * real program and adds a line to a file at each start, so counting lines counts starts. The
 * fixture's tests call start() once and then drive the reconciler with apply_and_report(). Restart
 * delays run on a fake clock, but the processes are real and are waited for in real time. The last
 * tests use ChildProcess directly.
 */
#include "engines/agent_framework.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "reconciler/reconciler.hpp"
#include "support/archive_builder.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_engine_program.hpp"
#include "support/fake_store.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/reconciler_support.hpp"
#include "support/wait_until.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qelt_core::reconciler;
using namespace qelt_core::status;
using namespace qelt_core::engines::agent;
using qelt_test::ArchiveEntry;
using reconciler_test::await_for;
using reconciler_test::run_for;

// A loopback port that nothing listens on right now.

std::vector<std::string> lines_of(const fs::path& file) {
    // The file appears only with the first start, so a missing one simply means no starts yet.
    if (!fs::exists(file)) return {};
    std::vector<std::string> lines;
    const std::string text = qelt_test::read_bytes(file);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        lines.push_back(text.substr(start, end - start));
        // Only text up to a newline counts: "12 a\n34" gives one line, and the unfinished "34" is
        // picked up by a later call.
        start = end + 1;
    }
    return lines;
}

// The fake python3 writes its line as it starts, a moment after it was spawned.
std::vector<std::string> wait_for_lines(const fs::path& file, std::size_t count) {
    // After five seconds the lines found so far are returned, so a start that never comes fails
    // the caller's check instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lines_of(file).size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lines_of(file);
}

TEST(AgentConfig, ConfiguredOnlyWithFrameworkAndApp) {
    qelt_test::EnvGuard env;
    env.set("QELT_SERVE_PORT", "9100").set("QELT_AGENT_BACKEND_PORT", "9110");
    const qelt_core::Root root = "/data/root";
    // With neither variable set the agent is simply not wanted. The log capture starts only after
    // this call, so the count below covers just the half-configured case.
    env.unset("QUORVANE_AGENT_FRAMEWORK").unset("QUORVANE_AGENT_APP");
    EXPECT_FALSE(agent_config_from_env(root));

    qelt_test::LogCapture logs;
    // An empty app counts as missing, and the one warning tells the user why a framework alone
    // starts nothing.
    env.set("QUORVANE_AGENT_FRAMEWORK", "crew").set("QUORVANE_AGENT_APP", "");
    EXPECT_FALSE(agent_config_from_env(root));
    EXPECT_EQ(logs.with_message("QUORVANE_AGENT_FRAMEWORK set but QUORVANE_AGENT_APP is missing; agent disabled").size(), 1u);

    env.set("QUORVANE_AGENT_APP", "support-bot");
    auto config = agent_config_from_env(root);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->name, "agent");
    // The framework name becomes a directory under the root's frameworks directory, which is why
    // the next test is strict about it.
    EXPECT_EQ(config->framework_dir, fs::path("/data/root/frameworks/crew"));
    EXPECT_EQ(config->serve_url, "http://127.0.0.1:9100");
    EXPECT_EQ(config->port, 9110);

    // The port and app are passed as arguments, while the address of the model server travels in
    // the child's environment.
    const Command command = agent_command(*config);
    EXPECT_EQ(command.program, "python3");
    EXPECT_EQ(command.args, (std::vector<std::string>{"/data/root/frameworks/crew/server.py", "--port", "9110", "--app",
                                                      "support-bot"}));
    EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{{"QUORVANE_SERVE_URL", "http://127.0.0.1:9100"}}));
}

TEST(AgentConfig, FrameworkMustBeOnePlainName) {
    qelt_test::EnvGuard env;
    // The app is valid throughout, so the framework name alone decides each case.
    env.set("QUORVANE_AGENT_APP", "bot");
    struct Case {
        const char* framework;
        bool accepted;
    };
    // The name ends up in a path, so a separator or ".." could lead out of the frameworks
    // directory. Spaces, newlines and "$" are refused because they are outside the allowed set.
    const Case cases[] = {{"crew-1.2_x", true}, {"..", false},      {".", false},        {"../../etc", false},
                          {"a/b", false},       {"crew bot", false}, {"crew\nx", false}, {"$HOME", false}};
    for (const auto& c : cases) {
        // A new capture for each case keeps the counts apart: none for an accepted name, exactly
        // one for a refused one.
        qelt_test::LogCapture logs;
        env.set("QUORVANE_AGENT_FRAMEWORK", c.framework);
        EXPECT_EQ(agent_config_from_env("/data/root").has_value(), c.accepted) << c.framework;
        EXPECT_EQ(logs.with_message("QUORVANE_AGENT_FRAMEWORK is not a plain name (letters, digits, \".\", \"_\", \"-\"); agent disabled")
                      .size(),
                  c.accepted ? 0u : 1u)
            << c.framework;
    }
}

// Runs a real reconciler against a fake store, with home declared first because root, bin and
// starts are derived from it. Each test can change the script, the port or the clock to provoke
// one kind of failure.
class AgentSidecarTest : public ::testing::Test {
protected:
    qelt_test::SandboxHome home;
    qelt_core::Root root = home.data_root();
    fs::path bin = home.base() / "bin";
    fs::path starts = home.base() / "starts";
    qelt_test::FakeStore store;
    asio::io_context ctx;
    asio::thread_pool pool{2};
    std::uint16_t port = qelt_test::free_loopback_port();
    std::shared_ptr<qelt_test::FakeClock> clock = std::make_shared<qelt_test::FakeClock>();
    std::optional<ReconcilerHandle> handle;

    // The script writes its pid, its arguments and the serve URL, then uses exec, so that sleep
    // takes over the same pid and a signal to the recorded pid reaches the agent itself. The path
    // /bin/sleep is absolute because PATH holds only the sandbox's bin directory.
    void SetUp() override {
        // A python3 that records how it was started and then waits to be stopped.
        qelt_test::write_bytes(bin / "python3",
                               "#!/bin/sh\necho \"$$ $* $QUORVANE_SERVE_URL\" >> \"$QELT_TEST_AGENT_STARTS\"\nexec /bin/sleep 30\n");
        fs::permissions(bin / "python3", fs::perms::owner_all);
        home.env()
            .set("PATH", bin.string())
            .set("QELT_TEST_AGENT_STARTS", starts.string())
            .set("QUORVANE_ARTIFACT_BASE", store.base_url())
            .set("QELT_AGENT_BACKEND_PORT", std::to_string(port))
            .set("QELT_SERVE_PORT", "9100")
            .set("QUORVANE_AGENT_FRAMEWORK", "crew")
            .set("QUORVANE_AGENT_APP", "bot");
        // The configuration names no version, so the index needs a default for "crew" as well as a
        // build. It has to be published before start(), as the reconciler may fetch at its first
        // step.
        qelt_test::StoreIndex index;
        index.set_default("frameworks", "crew", "1.0.0");
        index.add_build(store, "frameworks", "crew", "1.0.0", "linux-x64", "frameworks/crew/1.0.0/crew.tar.gz",
                        qelt_test::make_tar_gz({ArchiveEntry::file("server.py", "print('agent')\n")}));
        index.publish(store);
    }

    void TearDown() override {
        // The order matters: the handle goes first so the loop can end, the context then runs
        // briefly to let it do so, and only then is the pool joined.
        handle.reset();
        run_for(ctx, std::chrono::milliseconds(50));
        pool.join();
    }

    // Reads the environment prepared by SetUp. A failed ASSERT here leaves only this helper, not
    // the test, and the handle then stays empty.
    void start() {
        ReconcilerOptions options;
        options.data_root = root;
        options.pool = pool.get_executor();
        options.clock = clock;
        auto config = agent_config_from_env(root);
        ASSERT_TRUE(config);
        options.agent = AgentSidecar{*config, std::nullopt};
        handle.emplace(reconciler_spawn(ctx.get_executor(), std::move(options)));
    }

    // Applies nothing in particular and returns the agent's health entry.
    std::optional<EngineHealth> apply_and_report() {
        // The job itself is empty; what matters is that handling it makes the reconciler check the
        // agent. It is answered by two events, the engine reports first and the outcome second.
        auto sent = await_for(ctx, handle->jobs.send(job::Apply{{}, "", std::nullopt, std::nullopt}));
        EXPECT_TRUE(sent && *sent);
        auto reports = await_for(ctx, handle->events.next());
        EXPECT_TRUE(reports && *reports);
        // The outcome isn't used but has to be taken off the queue, or the next call would read it
        // where it expects reports.
        await_for(ctx, handle->events.next());  // the outcome
        if (!reports || !*reports) return std::nullopt;
        for (const auto& e : std::get<event::EngineReports>(**reports).engines) {
            if (e.kind == "agent") return e;
        }
        return std::nullopt;
    }

    // Counts downloads of the archive, which shows whether a start used the installed framework or
    // fetched it again.
    std::size_t archive_requests() const {
        return store.requests_for("/frameworks/crew/1.0.0/crew.tar.gz").size();
    }
};

TEST_F(AgentSidecarTest, FrameworkIsFetchedAndStartedOnceAndKeptRunning) {
    start();
    auto agent = apply_and_report();
    ASSERT_TRUE(agent);
    // The report already says running after the first apply, with the last two fields empty.
    EXPECT_EQ(*agent, (EngineHealth{"agent", true, {}, {}}));
    EXPECT_TRUE(fs::exists(root / "frameworks" / "crew" / "server.py"));
    auto lines = wait_for_lines(starts, 1);
    ASSERT_EQ(lines.size(), 1u);
    // The search starts at the space after the pid, because the pid differs from run to run and
    // everything behind it is known.
    EXPECT_NE(lines[0].find(" " + (root / "frameworks" / "crew" / "server.py").string() + " --port " +
                            std::to_string(port) + " --app bot http://127.0.0.1:9100"),
              std::string::npos)
        << lines[0];

    // A running agent is left alone: nothing fetched, nothing started.
    ASSERT_TRUE(apply_and_report());
    EXPECT_EQ(lines_of(starts).size(), 1u);
    EXPECT_EQ(archive_requests(), 1u);
}

TEST_F(AgentSidecarTest, ExitedAgentIsStartedAgainFromItsInstalledFramework) {
    start();
    ASSERT_TRUE(apply_and_report());
    // stoi stops at the space after the pid, so the rest of the line is ignored. If no line
    // arrived in time, at(0) throws and fails the test.
    const pid_t first = std::stoi(wait_for_lines(starts, 1).at(0));
    ::kill(first, SIGKILL);
    // Gone (a zombie until the check reaps it) before the check looks, however loaded the machine.
    ASSERT_TRUE(qelt_test::wait_until([&] { return !qelt_test::fake_engine::process_alive(first); }));
    // Seen exited: shown as not running until the restart back-off has passed.
    auto agent = apply_and_report();
    ASSERT_TRUE(agent);
    // The check that finds the process gone only records the exit and starts the back-off; it
    // doesn't restart at once, so there is still a single line.
    EXPECT_FALSE(agent->running);
    EXPECT_EQ(lines_of(starts).size(), 1u);
    // Two seconds is the first back-off, and only the fake clock moves, so the test doesn't really
    // wait.
    clock->advance(std::chrono::seconds(2));
    agent = apply_and_report();
    ASSERT_TRUE(agent);
    EXPECT_TRUE(agent->running);
    ASSERT_EQ(wait_for_lines(starts, 2).size(), 2u);
    // A different pid proves that a second process was started.
    EXPECT_NE(std::stoi(lines_of(starts).at(1)), first);
    EXPECT_EQ(archive_requests(), 1u);  // the marker says the installed build is current
}

TEST_F(AgentSidecarTest, PortInUseOrNoPythonIsRetriedLater) {
    // A real listening socket takes the agent's port before the reconciler starts, so the first
    // start has to fail.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    qelt_test::LogCapture logs("warn");
    start();
    auto agent = apply_and_report();
    ASSERT_TRUE(agent);
    EXPECT_FALSE(agent->running);
    auto warnings = logs.with_message("agent sidecar not ready; will retry", kReconcilerTarget);
    ASSERT_GE(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("error"), fmt::format("agent sidecar port {} is already in use by another process", port));
    // No line was written, so the port is checked before the program is spawned.
    EXPECT_TRUE(lines_of(starts).empty());
    ::close(holder);

    // With the port free again and the script gone, the next attempt must fail for a different
    // reason, which tells a new try from a repeat of the old one.
    fs::remove(bin / "python3");
    logs.clear();
    // Within the back-off of the failed start nothing is tried.
    agent = apply_and_report();
    // No warning at all means that the apply inside the back-off made no attempt.
    EXPECT_TRUE(logs.events().empty());
    clock->advance(std::chrono::seconds(2));
    agent = apply_and_report();
    EXPECT_FALSE(agent->running);
    warnings = logs.with_message("agent sidecar not ready; will retry", kReconcilerTarget);
    ASSERT_EQ(warnings.size(), 1u);
    // PATH holds only the sandbox's bin directory, so a python3 installed on the machine can't be
    // found in its place.
    EXPECT_EQ(warnings[0].field("error"), "io: No such file or directory (os error 2)");
    // The framework is in place although the agent never ran, so a failed start doesn't undo the
    // install.
    EXPECT_TRUE(fs::exists(root / "frameworks" / "crew" / "server.py"));
}

TEST_F(AgentSidecarTest, CrashingAgentIsRestartedWithTheRepairBackOff) {
    // Replaces the script from SetUp before start(), since the loop starts the agent without being
    // asked. This one records its pid and exits at once.
    qelt_test::write_bytes(bin / "python3", "#!/bin/sh\necho \"$$\" >> \"$QELT_TEST_AGENT_STARTS\"\nexit 1\n");
    fs::permissions(bin / "python3", fs::perms::owner_all);
    qelt_test::LogCapture logs("warn");
    start();
    std::size_t starts_seen = 1;
    // The loop's first step starts it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // No job has been sent, so the context must be run by hand to let the loop take its first
    // step.
    while (lines_of(starts).empty() && std::chrono::steady_clock::now() < deadline) {
        run_for(ctx, std::chrono::milliseconds(10));
    }
    ASSERT_EQ(lines_of(starts).size(), 1u);
    // Each crash doubles the wait. The clock first stops 1 ms short, at 1999 ms for the first
    // round, where no restart may happen, and the last millisecond then brings it.
    for (const int wait : {2, 4, 8}) {
        // The process is real, so its exit takes real time, which the fake clock can't provide.
        // The next apply must find it gone, because the back-off is counted from there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it exit
        ASSERT_TRUE(apply_and_report());  // sees the exit and waits
        clock->advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
        ASSERT_TRUE(apply_and_report());
        EXPECT_EQ(lines_of(starts).size(), starts_seen) << "restarted before the back-off of " << wait << " s";
        clock->advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(apply_and_report());
        EXPECT_EQ(wait_for_lines(starts, starts_seen + 1).size(), starts_seen + 1);
        ++starts_seen;
    }
    const auto exits = logs.with_message("agent sidecar exited; restarting after back-off", kReconcilerTarget);
    // Each exit is logged once, although two applies fall inside each back-off. The fourth start
    // crashes too, but no apply follows to notice it.
    ASSERT_EQ(exits.size(), 3u);
    EXPECT_EQ(exits[0].field("backoff"), "2s");
    EXPECT_EQ(exits[1].field("backoff"), "4s");
    EXPECT_EQ(exits[2].field("backoff"), "8s");
}

TEST_F(AgentSidecarTest, StopEndsTheAgentProcess) {
    start();
    ASSERT_TRUE(apply_and_report());
    const pid_t pid = std::stoi(wait_for_lines(starts, 1).at(0));
    // The stop request is awaited to its end, so the process must be gone by the time it returns,
    // with no polling needed.
    auto stopped = await_for(ctx, handle->jobs.request_engine_stop());
    ASSERT_TRUE(stopped && *stopped);
    // Signal 0 only asks whether the pid exists. A zombie would still be found, so failure here
    // means the process was reaped as well.
    EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

}  // namespace

namespace {

TEST(ChildProcess, OneThatIgnoresTheTerminateSignalIsKilledAfterTheGrace) {
    qelt_test::TempDir dir;
    const fs::path script = dir.path() / "stubborn";
    const fs::path ready = dir.path() / "ready";
    // An empty trap makes the shell ignore the terminate signal. The ready file, passed as the
    // first argument, is created after the trap is set, and the loop then runs until the process
    // is killed.
    qelt_test::write_bytes(script, "#!/bin/sh\ntrap '' TERM\ntouch \"$1\"\nwhile :; do /bin/sleep 1; done\n");
    fs::permissions(script, fs::perms::owner_all);
    auto child = ChildProcess::spawn(Command{script.string(), {ready.string()}, {}});
    ASSERT_TRUE(child) << child.error().text();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Stopping before the trap is in place would end the script with the first signal, and the
    // kill this test is about would never happen.
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(child->has_exited());

    qelt_test::LogCapture logs("warn");
    asio::io_context ctx;
    // The wrapper returns a value once stop() is done, so the check below shows that it finished.
    // The 200 ms grace is real time, as no fake clock is involved.
    auto stopped = await_for(ctx, [&]() -> asio::awaitable<bool> {
        co_await child->stop("agent", std::chrono::milliseconds(200));
        co_return true;
    }());
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(child->has_exited());
    // The process is not only killed but also reaped, since a zombie would still answer signal 0.
    EXPECT_NE(::kill(child->pid(), 0), 0);
    const auto warnings = logs.with_message("sidecar didn't exit when asked; killing it", kSidecarTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("engine"), "agent");
}

TEST(ChildProcess, MissingProgramIsAnIoError) {
    qelt_test::EnvGuard env;
    // PATH points to a directory that doesn't exist, so the result doesn't depend on whether the
    // machine has python3.
    env.set("PATH", "/nonexistent");
    auto child = ChildProcess::spawn(Command{"python3", {}, {}});
    // The failed lookup comes back from spawn itself, so the caller gets an error and not a child
    // that exits right away. The reconciler relies on this to report a missing python3.
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), "io: No such file or directory (os error 2)");
}

}  // namespace
