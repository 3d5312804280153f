#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "daemon/local_command.hpp"
#include "foundation/paths.hpp"
#include "json/json.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_tools.hpp"
#include "support/file_text.hpp"
#include "ui/bridge_commands.hpp"

namespace {

using namespace quorvane::ui;
namespace json = qelt_core::json;
namespace local = qelt_core::daemon::local;
namespace st = qelt_core::status;

struct FakeWindows : ShellWindows {
    std::vector<std::string> calls;
    bool setup_visible = false;
    void open_setup_window() override { calls.push_back("open_setup"); }
    void close_setup_window() override { calls.push_back("close_setup"); }
    bool setup_window_active() override { return setup_visible; }
    void open_preferences_window() override { calls.push_back("open_preferences"); }
    void restyle_pages(Theme theme) override { calls.push_back(std::string("restyle:") + std::string(theme_name(theme))); }
};

class Bridge : public ::testing::Test {
protected:
    Bridge()
        : status_(st::StatusSnapshot{}),
          channel_(qelt_core::daemon::make_local_command_channel(io_.get_executor())),
          ui_{home_.data_root(), status_.subscribe(), channel_, {}},
          context_{ui_, windows_, io_.get_executor(), io_.get_executor()} {}

    // The reply of one call, run to its end; none when the name is not a command.
    std::optional<CommandReply> call(std::string_view name, std::string_view args_json = "{}") {
        auto args = json::parse_json(args_json);
        EXPECT_TRUE(args.has_value());
        std::optional<CommandReply> reply;
        if (!invoke_handler(context_, name, *args, [&](CommandReply r) { reply = std::move(r); })) return std::nullopt;
        EXPECT_TRUE(qelt_test::run_until(io_, [&] { return reply.has_value(); }));
        return reply;
    }

    std::optional<qelt_core::daemon::LocalCommand> queued() {
        std::optional<qelt_core::daemon::LocalCommand> out;
        channel_->try_receive([&](boost::system::error_code, qelt_core::daemon::LocalCommand c) { out = std::move(c); });
        return out;
    }

    qelt_test::SandboxHome home_;
    boost::asio::io_context io_;
    qelt_core::WatchSender<st::StatusSnapshot> status_;
    std::shared_ptr<qelt_core::daemon::LocalCommandChannel> channel_;
    FakeWindows windows_;
    Ui ui_;
    CommandContext context_;
};

TEST_F(Bridge, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
    struct Case {
        const char* command;
        const char* args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"set_serving", R"({"pipelineId":"p1"})",
         "invalid args `serve` for command `set_serving`: command set_serving missing required key serve"},
        {"set_serving", R"({})",
         "invalid args `pipelineId` for command `set_serving`: command set_serving missing required key pipelineId"},
        {"set_serving", R"({"pipelineId":"p1","serve":"yes"})",
         "invalid args `serve` for command `set_serving`: invalid type: string \"yes\", expected a boolean"},
        {"set_theme", R"({"theme":null})", "invalid args `theme` for command `set_theme`: invalid type: null, expected a string"},
        {"request_deploy", R"({"modelId":7})",
         "invalid args `modelId` for command `request_deploy`: invalid type: integer `7`, expected a string"},
        {"set_run_at_login", R"({})",
         "invalid args `enabled` for command `set_run_at_login`: command set_run_at_login missing required key enabled"},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.command, c.args);
        ASSERT_TRUE(reply.has_value()) << c.command;
        ASSERT_FALSE(reply->has_value()) << c.command;
        EXPECT_EQ(reply->error(), c.error) << c.command << " " << c.args;
    }
    EXPECT_FALSE(queued().has_value());  // nothing reached the daemon
    EXPECT_FALSE(std::filesystem::exists(qelt_core::ui_state_path(home_.data_root())));
}

TEST_F(Bridge, NamesOutsideTheTableAreNotCommands) {
    for (const char* name : {"Status", "status ", "", "open_window", "get_themes"}) {
        EXPECT_FALSE(call(name).has_value()) << name;
    }
    EXPECT_EQ(command_not_found_text("Status"), "Command Status not found");
    for (auto name : kCommandNames) EXPECT_GE(name.size(), 6u);
}

TEST_F(Bridge, ChannelCommandsQueueForTheDaemonAndAnswerNull) {
    const auto reply = call("set_serving", R"({"pipelineId":"p1","serve":false,"unused":1})");
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ(**reply, "null");
    const auto command = queued();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(std::get<local::SetServing>(*command), (local::SetServing{"p1", false}));

    ASSERT_TRUE(call("remove_model", R"({"pipelineId":"p2"})")->has_value());
    EXPECT_EQ(std::get<local::RemoveModel>(*queued()).pipeline_id, "p2");
    ASSERT_TRUE(call("apply_update")->has_value());
    EXPECT_TRUE(std::holds_alternative<local::UpdateApply>(*queued()));
    ASSERT_TRUE(call("quit_app")->has_value());
    EXPECT_TRUE(std::holds_alternative<local::Shutdown>(*queued()));
}

TEST_F(Bridge, ChannelCommandsFailOnceTheDaemonIsGone) {
    channel_->close();
    for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
             {"set_serving", R"({"pipelineId":"p","serve":true})"},
             {"remove_model", R"({"pipelineId":"p"})"},
             {"apply_update", "{}"},
             {"quit_app", "{}"}}) {
        const auto reply = call(name, args);
        ASSERT_TRUE(reply && !reply->has_value()) << name;
        EXPECT_EQ(reply->error(), "channel closed") << name;
    }
}

TEST_F(Bridge, StatusAnswersTheCurrentSnapshot) {
    st::StatusSnapshot s;
    s.phase = st::AgentPhase::NeedsSetup;
    s.serve_port = 8123;
    status_.send(s);
    const auto reply = call("status");
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ(**reply, st::status_snapshot_to_json_string(s));
}

TEST_F(Bridge, CatalogAndDeployNeedAnEnrolment) {
    for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{{"catalog", "{}"},
                                                                              {"request_deploy", R"({"modelId":"m"})"}}) {
        const auto reply = call(name, args);
        ASSERT_TRUE(reply && !reply->has_value()) << name;
        EXPECT_EQ(reply->error(), "not onboarded") << name;
    }
}

TEST_F(Bridge, ThemeIsCheckedStoredAndSentToThePages) {
    home_.env().unset("QELT_THEME");
    for (const char* bad : {R"({"theme":""})", R"({"theme":"Dark"})", R"({"theme":"blue"})"}) {
        const auto reply = call("set_theme", bad);
        ASSERT_TRUE(reply && !reply->has_value()) << bad;
        EXPECT_EQ(reply->error(), "theme must be light, dark, or system");
    }
    EXPECT_TRUE(windows_.calls.empty());
    ASSERT_TRUE(call("set_theme", R"({"theme":"dark"})")->has_value());
    EXPECT_EQ(qelt_test::read_file(qelt_core::ui_state_path(home_.data_root())), "{\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(windows_.calls, (std::vector<std::string>{"restyle:dark"}));
    EXPECT_EQ(**call("get_theme"), "\"dark\"");
    ASSERT_TRUE(call("set_theme", R"({"theme":"system"})")->has_value());
    EXPECT_EQ(**call("get_theme"), "\"system\"");
    EXPECT_EQ(windows_.calls.back(), "restyle:system");
}

TEST_F(Bridge, ThemeVariableForcesOnlyLightOrDark) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> file;
        Theme expected;
    };
    const std::vector<Case> cases = {
        {"dark", R"({"theme":"light"})", Theme::Dark},
        {"system", R"({"theme":"dark"})", Theme::Dark},
        {"Dark", std::nullopt, Theme::System},
        {std::nullopt, R"({"theme":"Light"})", Theme::System},
        {std::nullopt, R"({"theme":"light","other":1})", Theme::Light},
        {std::nullopt, "not json", Theme::System},
        {std::nullopt, R"(["dark"])", Theme::System},
        {std::nullopt, R"({"theme":3})", Theme::System},
    };
    const auto path = qelt_core::ui_state_path(home_.data_root());
    for (const auto& c : cases) {
        home_.env().put("QELT_THEME", c.variable);
        std::filesystem::remove(path);
        if (c.file) qelt_test::write_file(path, *c.file);
        EXPECT_EQ(read_theme_pref(home_.data_root()), c.expected) << c.variable.value_or("-") << " " << c.file.value_or("-");
    }
}

TEST_F(Bridge, WindowCommandsReachTheShell) {
    windows_.setup_visible = true;
    EXPECT_EQ(**call("setup_active"), "true");
    EXPECT_EQ(**call("open_setup"), "null");
    EXPECT_EQ(**call("open_preferences"), "null");
    EXPECT_EQ(**call("close_setup"), "null");
    EXPECT_EQ(windows_.calls, (std::vector<std::string>{"open_setup", "open_preferences", "close_setup"}));
}

TEST_F(Bridge, RunAtLoginAsksTheUserServiceManager) {
    qelt_test::FakeTools tools(home_.env());
    struct Case {
        std::string answer;
        CommandReply expected;
    };
    const std::vector<Case> cases = {
        {"enabled\n", std::string("true")},
        {"  disabled \n", std::string("false")},
        {"", std::unexpected(std::string("systemctl is-enabled: "))},
        {"masked\n", std::unexpected(std::string("systemctl is-enabled: masked"))},
    };
    for (const auto& c : cases) {
        tools.answer("systemctl", {.exit_code = 1, .stdout_text = c.answer});
        EXPECT_EQ(*call("run_at_login"), c.expected) << c.answer;
    }
    tools.answer("systemctl", {});
    EXPECT_EQ(**call("set_run_at_login", R"({"enabled":true})"), "null");
    EXPECT_EQ(**call("set_run_at_login", R"({"enabled":false})"), "null");
    EXPECT_THAT(tools.calls_of("systemctl"),
                ::testing::ElementsAre(::testing::_, ::testing::_, ::testing::_, ::testing::_,
                                       "systemctl --user enable --quiet quorvane.service",
                                       "systemctl --user disable --quiet quorvane.service"));
    tools.answer("systemctl", {.exit_code = 4});
    const auto failed = call("set_run_at_login", R"({"enabled":true})");
    ASSERT_FALSE(failed->has_value());
    EXPECT_THAT(failed->error(), ::testing::EndsWith("exited with exit status: 4"));
    tools.remove("systemctl");
    EXPECT_THAT(call("run_at_login")->error(), ::testing::StartsWith("io: "));
}

TEST_F(Bridge, UninstallRunsAsATransientUnitOrFails) {
    qelt_test::FakeTools tools(home_.env());
    EXPECT_EQ(**call("uninstall_device"), "null");
    const auto runs = tools.calls_of("systemd-run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0], ::testing::StartsWith("systemd-run --user --collect --quiet --setenv=QELT_ROOT=" +
                                               home_.data_root().string() + " --setenv=APPIMAGE_EXTRACT_AND_RUN=1 /"));
    EXPECT_THAT(runs[0], ::testing::EndsWith(" uninstall"));

    // Started inside the agent's own service, the uninstall would be stopped halfway by its
    // own first step: the page hears of the failure instead.
    tools.answer("systemd-run", {.exit_code = 1});
    const auto refused = call("uninstall_device");
    ASSERT_FALSE(refused->has_value());
    EXPECT_THAT(refused->error(), ::testing::StartsWith("the uninstall could not be started: systemd-run exited with "));
    EXPECT_THAT(refused->error(), ::testing::EndsWith("1"));
    tools.remove("systemd-run");
    const auto missing = call("uninstall_device");
    ASSERT_FALSE(missing->has_value());
    EXPECT_THAT(missing->error(), ::testing::StartsWith("the uninstall could not be started outside the agent's service: io: "));
}

}  // namespace
