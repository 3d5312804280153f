/*
 * Runs the program as child processes, with a sandboxed home, a fake control plane and a fake bus
 * router around it. The first test enrols, waits until the agent announces itself on the bus,
 * compares that with what `status` says, then stops the agent with SIGTERM and looks at what stays
 * behind. The second starts an agent without a session and tries further starts beside it. The
 * agent reaches its states in its own time, so the helpers poll with a deadline instead of looking
 * once.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "json/json.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_zenoh_router.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"

// The road a user takes: enrol the device, run the headless agent, look at it, stop it.
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelt_test::Program;
using qelt_test::run_program;

// Runs `status` until its output satisfies the check or the time is up; the last output.
template <typename Check>
qelt_test::ProgramResult status_until(const std::vector<std::string>& args, const qelt_test::EnvChanges& env, Check check,
                                      std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto result = run_program(args, env);
        // The check comes before the deadline, so the command runs at least once and a timeout
        // still hands back the last result. Callers therefore have to assert on it again.
        if (check(result) || std::chrono::steady_clock::now() >= deadline) return result;
        std::this_thread::sleep_for(50ms);
    }
}

// Looks through all puts the router reports, old ones included. A search for part of the payload
// is enough to tell the two states apart, because "offline" does not contain "online".
bool put_with(const qelt_test::FakeZenohRouter& router, const std::string& key, const std::string& word) {
    for (const auto& put : router.puts()) {
        const std::string payload(put.payload.begin(), put.payload.end());
        if (put.key == key && payload.find(word) != std::string::npos) return true;
    }
    return false;
}

// Returns true as soon as the condition holds, without sleeping if it holds at once. False means
// that it was still untrue when the deadline had passed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(AgentRoad, EnrolRunLookAndStop) {
    // Locals are destroyed in reverse order, so the agent declared further down goes first, while
    // its router, control plane and home still exist.
    qelt_test::SandboxHome home;
    qelt_test::FakeZenohRouter router({.user = "dev-e2e", .password = "bus-pass"});
    qelt_test::FakeControlPlane plane;
    // fmt turns doubled braces into single ones, so the user name goes out as the literal
    // ${identity.device_id}. The agent has to put its own id there; the last_user check further
    // down sees dev-e2e only if it did. The password has to match the one the router was given.
    plane.on("POST", "/devices/enroll",
             qelt_test::Reply::json(fmt::format(
                 R"({{"device_id":"dev-e2e","api_key":"key-e2e","device_name":"box","config":{{"schema_version":3,)"
                 R"("transport":{{"kind":"zenoh","endpoints":["{}"],"username":"${{identity.device_id}}","password":"bus-pass"}}}}}})",
                 router.endpoint())));
    plane.on("PUT", "/agent/dev-e2e/status", qelt_test::Reply::empty(204));
    plane.on("GET", "/agent/dev-e2e/available-models", qelt_test::Reply::json(R"({"models":[]})"));
    const qelt_test::EnvChanges env{{"QELT_API_BASE", plane.api_base()}, {"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())},
                                    {"QELT_LOG", "info"}};

    const auto enrolled = run_program({"register", "--fleet-key", "fleet-e2e"}, env);
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    EXPECT_EQ(enrolled.out, "onboarded as device dev-e2e\n"
                            "start the agent with: quorvane run   (or: quorvane service install)\n");
    struct stat info{};
    ASSERT_EQ(::stat((home.data_root() / "session.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    Program agent({"run"}, env);
    // The wait also ends when the agent dies, so a crash at start is reported at once rather than
    // after 20 s; the assertion that follows tells the two outcomes apart.
    ASSERT_TRUE(eventually([&] { return put_with(router, "ulmex/devices/dev-e2e/status", "online") || !agent.running(); }))
        << "no online announcement\n" << agent.out() << agent.err();
    ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
    EXPECT_EQ(router.last_user(), "dev-e2e");

    // The announcement on the bus and the connected line in status need not change at the same
    // moment, so this polls as well.
    const auto report = status_until({"status"}, env, [](const auto& r) {
        return r.out.find("  control qelt: connected\n") != std::string::npos;
    });
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_TRUE(report.out.starts_with("quorvane 2.0.0 headless (")) << report.out;
    EXPECT_NE(report.out.find("  device: box (dev-e2e)\n  control qelt: connected\n"), std::string::npos) << report.out;
    EXPECT_EQ(report.out.find("not running"), std::string::npos) << report.out;
    // No GPU detection has run (there is no engine build): no gpu line, not a guessed "CPU only".
    EXPECT_EQ(report.out.find("  gpu:"), std::string::npos) << report.out;

    const auto json = run_program({"status", "--json"}, env);
    ASSERT_EQ(json.status, 0) << json.err;
    auto value = qelt_core::json::parse_json(json.out);
    ASSERT_TRUE(value) << json.out;
    EXPECT_EQ(*value->find("running"), qelt_core::json::Value(true));
    EXPECT_EQ(*value->find("transport_connected"), qelt_core::json::Value(true));
    EXPECT_EQ(*value->find("device")->find("device_id"), qelt_core::json::Value("dev-e2e"));
    // find gives null for a key that is not there: gpus has to be left out altogether, because an
    // empty list would read as "CPU only".
    EXPECT_EQ(value->find("gpus"), nullptr) << json.out;

    agent.signal(SIGTERM);
    const auto ended = agent.wait(20s);
    ASSERT_TRUE(ended) << "still running after SIGTERM\n" << agent.out() << agent.err();
    EXPECT_EQ(*ended, 0) << agent.out() << agent.err();
    // Checked without polling: the offline message has to reach the router before the process has
    // ended.
    EXPECT_TRUE(put_with(router, "ulmex/devices/dev-e2e/status", "offline"));
    EXPECT_TRUE(fs::exists(home.data_root() / "logs" / "agent.log"));

    // Once it has gone, status falls back to what the agent last wrote.
    const auto after = run_program({"status"}, env);
    EXPECT_EQ(after.status, 0);
    EXPECT_TRUE(after.out.starts_with("quorvane 2.0.0 headless (not running)\n")) << after.out;
    EXPECT_NE(after.out.find("  control qelt: disconnected\n"), std::string::npos) << after.out;
}

TEST(AgentRoad, FreshRootNeedsSetupAndASecondStartLeavesItAlone) {
    qelt_test::SandboxHome home;
    // A log file that can't be opened does not stop the agent.
    fs::create_directories(home.data_root() / "logs" / "agent.log");
    // agent.log was made as a folder above, which can't be opened for writing even by root.
    // Nothing was enrolled in this home, so the agent stays in NeedsSetup.
    const qelt_test::EnvChanges env{{"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())}, {"QELT_API_BASE", qelt_test::refused_url("/api/v1")}};

    Program agent({"run"}, env);
    const auto report = status_until({"status"}, env, [](const auto& r) { return r.out.find("(NeedsSetup)") != std::string::npos; });
    ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
    EXPECT_TRUE(report.out.starts_with("quorvane 2.0.0 headless (NeedsSetup)\n")) << report.out << agent.out();
    EXPECT_NE(agent.out().find("agent.log can't be opened; logging to the console only"), std::string::npos) << agent.out();

    // A plain start finds the running agent and ends at once, without a word.
    const auto second = run_program({}, env, 10s);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(agent.running());

    // A second agent on the same data root refuses to start.
    const auto another = run_program({"run"}, env, 20s);
    // An explicit run fails with 1 where the plain start above ended with 0, and the first agent
    // has to live through both.
    EXPECT_EQ(another.status, 1);
    EXPECT_NE(another.err.find("error: another agent is already running on the data root"), std::string::npos)
        << another.out << another.err;
    EXPECT_TRUE(agent.running());

    agent.signal(SIGTERM);
    const auto ended = agent.wait(20s);
    ASSERT_TRUE(ended) << agent.out() << agent.err();
    EXPECT_EQ(*ended, 0) << agent.out() << agent.err();
}

}  // namespace
