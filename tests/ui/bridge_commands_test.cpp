/*
 * Drives page commands through invoke_handler: a command name and JSON argument text go in, and
 * JSON text or an error string comes out. The Bridge fixture runs everything on one io_context,
 * and the tests then look at the reply, the commands queued for the daemon, the recorded window
 * calls, the files under a sandbox home and the command lines that fake tools received. Most tests
 * take one group of commands, while the last walks one ordered table through a fake control plane
 * and a fake local API. That table is finally held against kCommandNames, so a command without a
 * covering row fails the suite.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include <boost/asio/io_context.hpp>

#include "daemon/local_command.hpp"
#include "foundation/paths.hpp"
#include "json/json.hpp"
#include "support/async_run.hpp"
#include "onboard/session_file.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_http_server.hpp"
#include "support/free_port.hpp"
#include "support/fake_tools.hpp"
#include "support/file_text.hpp"
#include "ui/bridge_commands.hpp"

namespace {

using namespace quorvane::ui;
namespace json = qelt_core::json;
namespace local = qelt_core::daemon::local;
namespace st = qelt_core::status;

// Writes each window action down as text in call order, so a test can compare the whole sequence
// at once. Asking whether the setup window is active leaves no entry.
struct FakeWindows : ShellWindows {
    std::vector<std::string> calls;
    // Changed by the tests alone: opening or closing the setup window through this fake does not
    // touch it, so setup_active keeps answering what the test put here.
    bool setup_visible = false;
    void open_setup_window() override { calls.push_back("open_setup"); }
    void close_setup_window() override { calls.push_back("close_setup"); }
    bool setup_window_active() override { return setup_visible; }
    void open_preferences_window() override { calls.push_back("open_preferences"); }
    // The theme is part of the entry, so a change to dark is recorded as restyle:dark and a wrong
    // theme shows up in the comparison.
    void restyle_pages(Theme theme) override { calls.push_back(std::string("restyle:") + std::string(theme_name(theme))); }
};

class Bridge : public ::testing::Test {
protected:
    // Both executors handed to the context belong to io_, so running that one io_context moves the
    // handlers and their completions forward. There is no second thread to synchronise with.
    Bridge()
        : status_(st::StatusSnapshot{}),
          channel_(qelt_core::daemon::make_local_command_channel(io_.get_executor())),
          ui_{home_.data_root(), status_.subscribe(), channel_, {}},
          context_{ui_, windows_, io_.get_executor(), io_.get_executor()} {}

    // The reply of one call, run to its end; none when the name is not a command.
    std::optional<CommandReply> call(std::string_view name, std::string_view args_json = "{}") {
        auto args = json::parse_json(args_json);
        // ASSERT_ macros need a function returning void, so a helper with a result has to use
        // EXPECT_. The arguments are dereferenced right after, which makes valid JSON in args_json
        // a precondition.
        EXPECT_TRUE(args.has_value());
        std::optional<CommandReply> reply;
        // A false return means the name is unknown and the callback will not deliver a reply.
        // Otherwise the reply may come later, so io_ is run until the callback has filled the
        // local variable it captured by reference; leaving earlier would let it write to a dead
        // local.
        if (!invoke_handler(context_, name, *args, [&](CommandReply r) { reply = std::move(r); })) return std::nullopt;
        EXPECT_TRUE(qelt_test::run_until(io_, [&] { return reply.has_value(); }));
        return reply;
    }

    // Takes at most one waiting command and does not run io_, so an empty result means that
    // nothing is queued right now. What it returns is gone from the channel, so successive calls
    // read the commands in the order they were sent.
    std::optional<qelt_core::daemon::LocalCommand> queued() {
        std::optional<qelt_core::daemon::LocalCommand> out;
        channel_->try_receive([&](boost::system::error_code, qelt_core::daemon::LocalCommand c) { out = std::move(c); });
        return out;
    }

    // Members are built in this order and destroyed in reverse. ui_ draws on home_, status_ and
    // channel_, and context_ draws on ui_, windows_ and io_, so each has to stay below what it
    // uses.
    qelt_test::SandboxHome home_;
    boost::asio::io_context io_;
    // The sending end of the status: ui_ holds a subscription to it, so a snapshot sent by a test
    // is what the next command sees.
    qelt_core::WatchSender<st::StatusSnapshot> status_;
    std::shared_ptr<qelt_core::daemon::LocalCommandChannel> channel_;
    FakeWindows windows_;
    Ui ui_;
    CommandContext context_;
};

// An argument error has a fixed shape: the key, then the command, then the reason. A missing key
// and a value of the wrong type differ only in the reason, and the texts are compared whole
// because the page receives them as they are.
TEST_F(Bridge, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
    struct Case {
        const char* command;
        const char* args;
        std::string error;
    };
    // With no arguments at all, set_serving lacks both of its keys and names pipelineId, so that
    // key is checked before serve. A null theme counts as a value of the wrong type and not as a
    // missing key.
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
        // Two layers are opened in turn: the outer optional tells whether the name is a command,
        // the inner expected whether it succeeded. Both checks are ASSERTs because error() may
        // only be read once the reply is known to hold an error.
        ASSERT_TRUE(reply.has_value()) << c.command;
        ASSERT_FALSE(reply->has_value()) << c.command;
        EXPECT_EQ(reply->error(), c.error) << c.command << " " << c.args;
    }
    EXPECT_FALSE(queued().has_value());  // nothing reached the daemon
    // The refused set_theme in the table must stop before it stores anything, so the theme file
    // does not exist yet.
    EXPECT_FALSE(std::filesystem::exists(qelt_core::ui_state_path(home_.data_root())));
}

// Names match exactly: a capital letter or a trailing space is enough to miss, and so is a near
// relative such as get_themes. An unknown name gives no reply at all, which is different from a
// reply holding an error.
TEST_F(Bridge, NamesOutsideTheTableAreNotCommands) {
    for (const char* name : {"Status", "status ", "", "open_window", "get_themes"}) {
        EXPECT_FALSE(call(name).has_value()) << name;
    }
    EXPECT_EQ(command_not_found_text("Status"), "Command Status not found");
    // The shortest command is status with six characters, so a blank or cut-off entry in the table
    // would fail here.
    for (auto name : kCommandNames) EXPECT_GE(name.size(), 6u);
}

TEST_F(Bridge, ChannelCommandsQueueForTheDaemonAndAnswerNull) {
    // The key named unused is in no command's arguments; it is passed over and does not make the
    // call fail.
    const auto reply = call("set_serving", R"({"pipelineId":"p1","serve":false,"unused":1})");
    ASSERT_TRUE(reply && reply->has_value());
    // The first star opens the optional, the second the expected. The text null says the command
    // was queued, not that it was carried out: nothing here runs a daemon.
    EXPECT_EQ(**reply, "null");
    const auto command = queued();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(std::get<local::SetServing>(*command), (local::SetServing{"p1", false}));

    // Each command is taken out before the next call, so queued() can only return the one just
    // sent. std::get throws if the variant holds another kind, which fails the test as well.
    ASSERT_TRUE(call("remove_model", R"({"pipelineId":"p2"})")->has_value());
    EXPECT_EQ(std::get<local::RemoveModel>(*queued()).pipeline_id, "p2");
    ASSERT_TRUE(call("apply_update")->has_value());
    EXPECT_TRUE(std::holds_alternative<local::UpdateApply>(*queued()));
    ASSERT_TRUE(call("quit_app")->has_value());
    EXPECT_TRUE(std::holds_alternative<local::Shutdown>(*queued()));
}

// Closing the channel plays the part of a daemon that has stopped. The arguments are valid in each
// row, so the error can only come from the send and not from argument checking.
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
    // Sent after ui_ has subscribed, so the command must read the current value and not the one
    // present when the fixture was built. The expected text comes from the same serialiser: this
    // pins which snapshot is answered, not its format.
    status_.send(s);
    const auto reply = call("status");
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ(**reply, st::status_snapshot_to_json_string(s));
}

// The fixture saves no session, and both commands must notice that before they turn to the control
// plane. The model id is supplied so that request_deploy gets past its argument check.
TEST_F(Bridge, CatalogAndDeployNeedAnEnrolment) {
    for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{{"catalog", "{}"},
                                                                              {"request_deploy", R"({"modelId":"m"})"}}) {
        const auto reply = call(name, args);
        ASSERT_TRUE(reply && !reply->has_value()) << name;
        EXPECT_EQ(reply->error(), "not onboarded") << name;
    }
}

TEST_F(Bridge, ThemeIsCheckedStoredAndSentToThePages) {
    // QELT_THEME wins over the stored choice when it is light or dark, so a value left in the
    // environment of the test run would decide what get_theme answers below.
    home_.env().unset("QELT_THEME");
    for (const char* bad : {R"({"theme":""})", R"({"theme":"Dark"})", R"({"theme":"blue"})"}) {
        const auto reply = call("set_theme", bad);
        ASSERT_TRUE(reply && !reply->has_value()) << bad;
        EXPECT_EQ(reply->error(), "theme must be light, dark, or system");
    }
    // Refused themes must not restyle the pages, so the list is still empty before the first good
    // value.
    EXPECT_TRUE(windows_.calls.empty());
    ASSERT_TRUE(call("set_theme", R"({"theme":"dark"})")->has_value());
    // Compared byte for byte: two spaces of indent and no newline at the end.
    EXPECT_EQ(qelt_test::read_file(qelt_core::ui_state_path(home_.data_root())), "{\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(windows_.calls, (std::vector<std::string>{"restyle:dark"}));
    // The answer is JSON text, so the quotation marks belong to it.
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
    // The variable decides only when it is exactly light or dark: dark beats a file saying light,
    // while system leaves the choice to the file. Case counts in both places, so Dark and Light
    // are ignored. Other keys in the file do no harm, and text that is not JSON, an array or a
    // number as theme all end at System.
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
        // Clears the file of the row before; removing one that is not there is no error. Without
        // this the third row, which has no file, would read dark from the second and not end at
        // System.
        std::filesystem::remove(path);
        if (c.file) qelt_test::write_file(path, *c.file);
        EXPECT_EQ(read_theme_pref(home_.data_root()), c.expected) << c.variable.value_or("-") << " " << c.file.value_or("-");
    }
}

// Four commands but three entries: setup_active only asks the shell and is not recorded. Its
// answer is the JSON text true, the other three answer null.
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
    // The fake exits with 1 in each of these rows, yet enabled still gives true: the printed word
    // decides, not the exit status. Blanks and the newline around the word are trimmed first. A
    // word other than enabled or disabled becomes an error that carries it.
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
    // The four wildcards are the run_at_login queries from the table above. After them each change
    // must be exactly one systemctl call, on the user's own manager.
    EXPECT_THAT(tools.calls_of("systemctl"),
                ::testing::ElementsAre(::testing::_, ::testing::_, ::testing::_, ::testing::_,
                                       "systemctl --user enable --quiet quorvane.service",
                                       "systemctl --user disable --quiet quorvane.service"));
    // Changing the setting, unlike asking for it, does judge the exit status, so a 4 becomes an
    // error naming it.
    tools.answer("systemctl", {.exit_code = 4});
    const auto failed = call("set_run_at_login", R"({"enabled":true})");
    ASSERT_FALSE(failed->has_value());
    EXPECT_THAT(failed->error(), ::testing::EndsWith("exited with exit status: 4"));
    // With the tool gone there is no exit status to report. Failing to start the program is told
    // apart by the io: prefix.
    tools.remove("systemctl");
    EXPECT_THAT(call("run_at_login")->error(), ::testing::StartsWith("io: "));
}

TEST_F(Bridge, UninstallRunsAsATransientUnitOrFails) {
    qelt_test::FakeTools tools(home_.env());
    EXPECT_EQ(**call("uninstall_device"), "null");
    const auto runs = tools.calls_of("systemd-run");
    ASSERT_EQ(runs.size(), 1u);
    // Checked from both ends because the program's path in the middle depends on the machine. The
    // final slash in the expected start pins that the path is absolute, and the data root has to
    // be passed on by --setenv.
    EXPECT_THAT(runs[0], ::testing::StartsWith("systemd-run --user --collect --quiet --setenv=QELT_ROOT=" +
                                               home_.data_root().string() + " --setenv=APPIMAGE_EXTRACT_AND_RUN=1 /"));
    EXPECT_THAT(runs[0], ::testing::EndsWith(" uninstall"));

    // Started inside the agent's own service, the uninstall would be stopped halfway by its
    // own first step: the page hears of the failure instead.
    tools.answer("systemd-run", {.exit_code = 1});
    const auto refused = call("uninstall_device");
    ASSERT_FALSE(refused->has_value());
    EXPECT_THAT(refused->error(), ::testing::StartsWith("the uninstall could not be started: systemd-run exited with "));
    // The fake printed nothing here, so the message stops at the status. When the tool does print
    // a reason, it follows in parentheses, as a row in the big table below shows.
    EXPECT_THAT(refused->error(), ::testing::EndsWith("1"));
    // A systemd-run that cannot be started at all gives another sentence than one that ran and
    // refused, so the two causes stay distinguishable.
    tools.remove("systemd-run");
    const auto missing = call("uninstall_device");
    ASSERT_FALSE(missing->has_value());
    EXPECT_THAT(missing->error(), ::testing::StartsWith("the uninstall could not be started outside the agent's service: io: "));
}

// Every page command through the bridge, each with the path that succeeds and the one that
// fails (a command that cannot fail has only the first), as the pages call them.
TEST_F(Bridge, EveryCommandAnswersItsSuccessAndItsFailure) {
    qelt_test::FakeTools tools(home_.env());
    tools.answer("xdg-open", {});
    qelt_test::FakeControlPlane plane;
    home_.env().set("QELT_API_BASE", plane.api_base());
    home_.env().set("QELT_CONTROL_URL", "https://control.example.test");
    home_.env().unset("QELT_THEME");
    // The device id in these paths has to match the one that enrol saves; with another id the
    // requests would miss the prepared answers.
    plane.on("GET", "/agent/dev-1/available-models", qelt_test::Reply::json(R"({"models":[]})"));
    plane.on("POST", "/agent/dev-1/models/m-1/request-deploy", qelt_test::Reply::json("{}"));
    plane.on("POST", "/agent/dev-1/models/m-gone/request-deploy", qelt_test::Reply::text("no such model", 404));
    // The interval is the wait in seconds between polls of the token endpoint in the device flow,
    // so 1 keeps setup_wait short.
    plane.on("POST", "/auth/device/code",
             qelt_test::Reply::json(R"({"device_code":"dc-1","user_code":"UC","verification_uri":"https://v","interval":1})"));
    plane.on("POST", "/auth/device/token", qelt_test::Reply::json(R"({"access_token":"at-1"})"));
    plane.on("POST", "/devices/registration-keys", qelt_test::Reply::json(R"({"registration_key":"rk-1"})"));
    plane.on("POST", "/devices/register-with-key",
             qelt_test::Reply::json(qelt_test::registration_reply_json("dev-1", "key-1")));
    qelt_test::FakeHttpServer local_api;
    local_api.on("POST", "/v1/chat/completions", qelt_test::Reply::json(R"({"choices":[]})"));
    // Created empty, so that the check after the loop can tell from any content that a diagnostics
    // file was written.
    const auto downloads = home_.base() / "downloads";
    std::filesystem::create_directories(downloads);
    const auto user_dirs = home_.base() / "config" / "user-dirs.dirs";

    // Saves a session pointing at the fake control plane. It stays on disk for the rows that
    // follow, which is why request_deploy needs no preparation of its own. A failed ASSERT_TRUE
    // leaves only this lambda, not the test.
    auto enrol = [&] {
        qelt_core::session::Session session;
        session.identity = {"dev-1", "key-1", plane.api_base(), std::string("test device"), std::string("org-1")};
        session.transport = {"zenoh", {"tcp/127.0.0.1:9"}, "", ""};
        std::filesystem::create_directories(home_.data_root());
        ASSERT_TRUE(qelt_core::onboard::save_session(home_.data_root(), session));
    };
    // Names the download folder through the user directories file. The failing row uses a path
    // below /dev/null, which is not a directory, so no folder can exist or be created there.
    auto downloads_at = [&](const std::string& folder) {
        home_.env().set("XDG_CONFIG_HOME", (home_.base() / "config").string());
        qelt_test::write_file(user_dirs, "XDG_DOWNLOAD_DIR=\"" + folder + "\"\n");
    };
    // Publishes a snapshot with this port, which is where test_model looks for the local API. A
    // free port with no server behind it gives the failing case.
    auto serve_on = [&](std::uint16_t port) {
        st::StatusSnapshot s;
        s.serve_port = port;
        status_.send(s);
    };

    // One call with its expected outcome. Rows share the fixture, so whatever before changes stays
    // in force for later rows.
    struct Case {
        std::string command;
        std::string args;
        std::function<void()> before;
        bool succeeds;
        std::string answer;  // the reply's text, or a part of the error
    };
    // The order matters. The first catalog row must run before enrol, and setup_wait fails until
    // setup_begin has started a setup. The 503 answer replaces the working device code reply, so
    // it comes after the setup that succeeds. get_theme expects system and therefore stands before
    // the row that stores light.
    const std::vector<Case> cases = {
        {"status", "{}", {}, true, ""},
        {"catalog", "{}", {}, false, "not onboarded"},
        {"catalog", "{}", enrol, true, "[]"},
        {"request_deploy", R"({"modelId":"m-1"})", {}, true, "null"},
        {"request_deploy", R"({"modelId":"m-gone"})", {}, false, "404"},
        {"set_serving", R"({"pipelineId":"p","serve":true})", {}, true, "null"},
        {"set_serving", R"({"pipelineId":"p"})", {}, false, "missing required key serve"},
        {"remove_model", R"({"pipelineId":"p"})", {}, true, "null"},
        {"remove_model", "{}", {}, false, "missing required key pipelineId"},
        {"apply_update", "{}", {}, true, "null"},
        {"quit_app", "{}", {}, true, "null"},
        {"setup_wait", "{}", {}, false, "no setup in progress"},
        {"setup_begin", "{}", {}, true, R"("user_code":"UC")"},
        {"setup_wait", "{}", {}, true, "\"dev-1\""},
        {"setup_begin", "{}", [&] { plane.on("POST", "/auth/device/code", qelt_test::Reply::text("down", 503)); }, false,
         "503"},
        {"test_model", R"({"alias":"chat"})", [&] { serve_on(local_api.port()); }, true, "\"seconds\":"},
        {"test_model", R"({"alias":"chat"})", [&] { serve_on(qelt_test::free_loopback_port()); }, false, ""},
        {"test_model", "{}", {}, false, "missing required key alias"},
        {"save_diagnostics", "{}", [&] { downloads_at(downloads.string()); }, true, downloads.string()},
        {"save_diagnostics", "{}", [&] { downloads_at("/dev/null/downloads"); }, false, ""},
        {"open_setup", "{}", {}, true, "null"},
        {"close_setup", "{}", {}, true, "null"},
        {"setup_active", "{}", {}, true, "false"},
        {"open_preferences", "{}", {}, true, "null"},
        {"open_logs", "{}", {}, true, "null"},
        {"open_control", "{}", {}, true, "null"},
        {"open_workspace", "{}", {}, true, "null"},
        {"open_verification", R"({"url":"https://control.example.test/device?code=UC"})", {}, true, "null"},
        {"open_verification", "{}", {}, false, "missing required key url"},
        {"run_at_login", "{}", [&] { tools.answer("systemctl", {.stdout_text = "enabled\n"}); }, true, "true"},
        {"run_at_login", "{}", [&] { tools.answer("systemctl", {.exit_code = 1, .stdout_text = "masked\n"}); }, false,
         "masked"},
        {"set_run_at_login", R"({"enabled":true})", [&] { tools.answer("systemctl", {}); }, true, "null"},
        {"set_run_at_login", R"({"enabled":true})", [&] { tools.answer("systemctl", {.exit_code = 4}); }, false,
         "exit status: 4"},
        {"uninstall_device", "{}", {}, true, "null"},
        // The tool's own reason reaches the page.
        {"uninstall_device", "{}",
         [&] { tools.answer("systemd-run", {.exit_code = 1, .stdout_text = "Failed to connect to bus: No medium found\n"}); },
         false, "systemd-run exited with exit status: 1 (Failed to connect to bus: No medium found)"},
        {"get_theme", "{}", {}, true, "\"system\""},
        {"set_theme", R"({"theme":"light"})", {}, true, "null"},
        {"set_theme", R"({"theme":"pink"})", {}, false, "theme must be light, dark, or system"},
    };
    std::set<std::string> succeeded, failed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        // Calling an empty std::function throws, so rows without preparation are skipped here.
        if (c.before) c.before();
        const auto reply = call(c.command, c.args);
        // ASSERT ends the whole table on purpose of order: rows after a broken one may rest on
        // what it should have set up.
        ASSERT_TRUE(reply.has_value());
        if (c.succeeds) {
            // The streamed text is evaluated only when the assertion fails, so error() is read
            // only when there is an error to read.
            ASSERT_TRUE(reply->has_value()) << reply->error();
            EXPECT_THAT(**reply, ::testing::HasSubstr(c.answer));
            succeeded.insert(c.command);
        } else {
            ASSERT_FALSE(reply->has_value()) << **reply;
            EXPECT_THAT(reply->error(), ::testing::HasSubstr(c.answer));
            failed.insert(c.command);
        }
        // Takes out what the row queued, so no row depends on how much the channel can hold or on
        // commands left by earlier ones.
        while (queued()) {
        }
    }
    // The diagnostics file is where the answer says, and the folder was shown.
    EXPECT_FALSE(std::filesystem::is_empty(downloads));
    EXPECT_THAT(tools.calls_of("xdg-open"), ::testing::Contains(::testing::HasSubstr(downloads.string())));
    // The address must arrive whole, with its query, because the code in it is what the
    // verification page needs.
    EXPECT_THAT(tools.calls_of("xdg-open"), ::testing::Contains("xdg-open https://control.example.test/device?code=UC"));

    // Commands with nothing that can fail: the daemon's, the shell's windows and the links.
    const std::set<std::string> cannot_fail = {"status",       "apply_update",     "quit_app",  "open_setup",
                                               "close_setup",  "setup_active",     "open_preferences", "open_logs",
                                               "open_control", "open_workspace",   "get_theme"};
    // A name added to kCommandNames needs a row that succeeds, and also one that fails unless it
    // is listed in cannot_fail. apply_update and quit_app are listed because the channel stays
    // open here; their error on a closed channel has its own test above.
    for (auto name : kCommandNames) {
        EXPECT_TRUE(succeeded.contains(std::string(name))) << name << " never succeeded";
        if (!cannot_fail.contains(std::string(name))) {
            EXPECT_TRUE(failed.contains(std::string(name))) << name << " never failed";
        }
    }
}

}  // namespace
