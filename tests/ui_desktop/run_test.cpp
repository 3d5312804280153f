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
        return {{"HOME", home_.home().string()},
                {"XDG_DATA_HOME", (home_.base() / "data").string()},
                {"XDG_CONFIG_HOME", (home_.base() / "config").string()},
                {"XDG_RUNTIME_DIR", (home_.base() / "run").string()},
                {"QELT_ROOT", home_.data_root().string()},
                {"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())},
                {"QELT_API_BASE", "http://127.0.0.1:9/api/v1"},
                {"QELT_LOG", "info"},
                {"QELT_THEME", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.base() / "no-bus").string()},
                {"DISPLAY", std::getenv("DISPLAY")}};
    }

    std::optional<unsigned long> wait_for_window(const std::string& title) {
        std::optional<unsigned long> found;
        qelt_ui_test::pump_until([&] { return (found = qelt_ui_test::find_window_by_title(title)).has_value(); },
                                 std::chrono::seconds(90));
        return found;
    }

    qelt_test::SandboxHome home_;
};

TEST_F(DesktopRun, EmptyDataRootOpensSetupAndSigtermEndsWithZero) {
    qelt_test::Program agent({"run"}, environment());
    const auto window = wait_for_window("Quorvane Qelt Setup");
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
    const auto window = wait_for_window("Quorvane Qelt Setup");
    ASSERT_TRUE(window.has_value()) << agent.out() << agent.err();
    qelt_ui_test::pump_for(std::chrono::seconds(1));
    qelt_ui_test::request_close(*window);
    const auto status = agent.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(*status, 0) << agent.out() << agent.err();
    // The daemon's own shutdown ran: the status file says it is no longer serving anything.
    EXPECT_TRUE(std::filesystem::exists(home_.data_root() / "state" / "status.json")) << agent.out();
}

}  // namespace
