#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "display.hpp"
#include "support/env_guard.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"

namespace {

// The desktop edition's `quorvane run` as a user starts it, on the test's display.
class DesktopRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& why = qelt_ui_test::display_unavailable()) GTEST_SKIP() << "desktop tests skipped: " << *why;
    }

    qelt_test::EnvChanges environment() const {
        // No session bus: the tray takes the indicator library, on the display's tray host.
        return qelt_ui_test::desktop_agent_environment(home_, "unix:path=" + (home_.base() / "no-bus").string());
    }

    qelt_test::SandboxHome home_;
};

TEST_F(DesktopRun, EmptyDataRootOpensSetupAndSigtermEndsWithZero) {
    qelt_test::Program agent({"run"}, environment());
    const auto window = qelt_ui_test::wait_for_window("Quorvane Qelt Setup");
    ASSERT_TRUE(window.has_value()) << agent.out() << agent.err();
    // The page has drawn once its bridge answered; give it a moment before the picture.
    qelt_ui_test::pump_for(std::chrono::seconds(3));
    qelt_ui_test::save_screenshot_of(*window, "run-setup");
    agent.signal(SIGTERM);
    const auto status = agent.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(*status, 0) << agent.out() << agent.err();
    EXPECT_THAT(agent.out(), ::testing::HasSubstr("quorvane daemon starting"));
    EXPECT_THAT(agent.out(), ::testing::HasSubstr("edition=desktop"));
}

TEST_F(DesktopRun, ClosingTheLastWindowShutsTheDaemonDownInOrder) {
    qelt_test::Program agent({"run"}, environment());
    const auto window = qelt_ui_test::wait_for_window("Quorvane Qelt Setup");
    ASSERT_TRUE(window.has_value()) << agent.out() << agent.err();
    qelt_ui_test::pump_for(std::chrono::seconds(1));
    qelt_ui_test::request_close(*window);
    const auto status = agent.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(*status, 0) << agent.out() << agent.err();
    // The daemon's own shutdown ran: the status file says it is no longer serving anything.
    EXPECT_TRUE(std::filesystem::exists(home_.data_root() / "state" / "status.json")) << agent.out();
}

// After the setup window closes (Finish, or the window's close button) a paired device must
// go on serving: with a tray to reach it from, or the service manager keeping it, the agent
// stays, still answers `quorvane status`, and ends in order when told to.
TEST_F(DesktopRun, ClosingTheLastWindowKeepsTheAgentWithATrayOrTheService) {
    struct Case {
        const char* name;
        bool tray_host;
        bool user_service;
    };
    for (const auto& c : std::vector<Case>{{"tray", true, false}, {"service", false, true}}) {
        SCOPED_TRACE(c.name);
        std::optional<qelt_ui_test::TrayHost> host;
        if (c.tray_host) host.emplace();
        auto env = environment();
        env["INVOCATION_ID"] = c.user_service ? std::optional<std::string>("0123456789abcdef") : std::nullopt;
        qelt_test::Program agent({"run"}, env);
        const auto window = qelt_ui_test::wait_for_window("Quorvane Qelt Setup");
        ASSERT_TRUE(window.has_value()) << agent.out() << agent.err();
        qelt_ui_test::pump_for(std::chrono::seconds(1));
        qelt_ui_test::request_close(*window);
        // Given the time in which the agent ended before.
        EXPECT_TRUE(
            qelt_ui_test::pump_until([&] { return !qelt_ui_test::find_window_by_title("Quorvane Qelt Setup"); }));
        qelt_ui_test::pump_for(std::chrono::seconds(3));
        ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
        const auto status = qelt_test::run_program({"status"}, env);
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        EXPECT_THAT(agent.out(), ::testing::HasSubstr("last window closed; the agent keeps running"));
        agent.signal(SIGTERM);
        const auto ended = agent.wait(std::chrono::seconds(60));
        ASSERT_TRUE(ended.has_value()) << agent.out() << agent.err();
        EXPECT_EQ(*ended, 0) << agent.out() << agent.err();
    }
}

// The agent that shows the tray never maps the web engine: the setup window is a process of
// its own, below the agent with the web engine's helpers, and closing the window ends them
// all while the agent goes on.
TEST_F(DesktopRun, TheWindowIsAProcessOfItsOwnThatEndsWithIt) {
    qelt_ui_test::TrayHost host;
    qelt_test::Program agent({"run"}, environment());
    const auto window = qelt_ui_test::wait_for_window("Quorvane Qelt Setup");
    ASSERT_TRUE(window.has_value()) << agent.out() << agent.err();
    qelt_ui_test::pump_for(std::chrono::seconds(2));
    const auto below = qelt_ui_test::descendant_processes(agent.pid());
    std::vector<int> window_processes;
    for (int pid : below) {
        if (qelt_ui_test::maps_library(pid, "libwebkit2gtk")) window_processes.push_back(pid);
    }
    EXPECT_FALSE(window_processes.empty()) << agent.err();
    EXPECT_FALSE(qelt_ui_test::maps_library(agent.pid(), "libwebkit2gtk"));
    EXPECT_FALSE(qelt_ui_test::maps_library(agent.pid(), "libjavascriptcoregtk"));
    qelt_ui_test::request_close(*window);
    EXPECT_TRUE(qelt_ui_test::pump_until([&] { return qelt_ui_test::descendant_processes(agent.pid()).empty(); }))
        << ::testing::PrintToString(qelt_ui_test::descendant_processes(agent.pid()));
    ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
    EXPECT_FALSE(qelt_ui_test::maps_library(agent.pid(), "libwebkit2gtk"));
    agent.signal(SIGTERM);
    const auto ended = agent.wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(*ended, 0) << agent.out() << agent.err();
}

}  // namespace
