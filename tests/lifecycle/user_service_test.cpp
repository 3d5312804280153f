/*
 * Checks installing, querying and removing the systemd user service with a fake systemctl that
 * logs its calls and gives prepared answers. Install writes its files and then runs daemon-reload,
 * enable and restart, stopping at the first step that fails. Uninstall is more lenient: it still
 * reloads after a failed disable or a missing unit file. The log grows over a whole test, so tests
 * with more than one operation compare totals or cut off the earlier calls.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/service_unit.hpp"
#include "lifecycle/user_service.hpp"
#include "support/env_guard.hpp"
#include "support/fake_tools.hpp"
#include "support/file_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace lifecycle = qelt_core::lifecycle;
using qelt_test::ToolAnswer;
using Calls = std::vector<std::string>;

class UserService : public ::testing::Test {
protected:
    // Must come before tools, which is built from this home's environment.
    qelt_test::SandboxHome home;
    qelt_test::FakeTools tools{home.env()};
    fs::path unit_file() const { return home.home() / ".config/systemd/user/quorvane.service"; }
    fs::path desktop_entry() const { return home.home() / ".local/share/applications/example.quorvane.Qelt.desktop"; }
};

// The reload has to come before the enable, because systemd must read the new unit file first. The
// whole log is compared, so an additional call would fail the test too.
TEST_F(UserService, InstallWritesUnitAndEntryThenReloadsEnablesAndRestarts) {
    ASSERT_TRUE(lifecycle::install_user_service(home.data_root(), false));
    EXPECT_EQ(qelt_test::read_file(unit_file()), lifecycle::user_unit_text(home.data_root(), false).value());
    EXPECT_EQ(qelt_test::read_file(desktop_entry()), lifecycle::desktop_entry_text());
    EXPECT_EQ(tools.calls(), (Calls{"systemctl --user daemon-reload", "systemctl --user enable --quiet quorvane.service",
                                    "systemctl --user restart quorvane.service"}));

    // A second install writes the same texts and restarts the running service again.
    ASSERT_TRUE(lifecycle::install_user_service(home.data_root(), false));
    // Three calls from the first install and three from the second. A restart also starts a unit
    // that is not running, so the same steps serve both a first and a repeated install.
    EXPECT_EQ(tools.calls_of("systemctl").size(), 6u);
}

TEST_F(UserService, HeadlessInstallWritesNoDesktopEntryAndLeavesAnExistingOneAlone) {
    fs::create_directories(desktop_entry().parent_path());
    // Known content instead of a real entry: finding "kept" afterwards rules out both a rewrite
    // and a removal.
    std::ofstream(desktop_entry()) << "kept";
    ASSERT_TRUE(lifecycle::install_user_service(home.data_root(), true));
    EXPECT_EQ(qelt_test::read_file(unit_file()), lifecycle::user_unit_text(home.data_root(), true).value());
    EXPECT_EQ(qelt_test::read_file(desktop_entry()), "kept");
}

TEST_F(UserService, ARelativeConfigHomeCountsAsUnsetAndARelativeRootIsMadeAbsolute) {
    // The XDG rules say a relative path is to be ignored. unit_file() looks under the sandbox's
    // .config, so reading the unit from there shows that the variable had no effect.
    home.env().set("XDG_CONFIG_HOME", "relative/config");
    ASSERT_TRUE(lifecycle::install_user_service("relative-root", true));
    const std::string unit = qelt_test::read_file(unit_file());
    // The root is joined to the current directory: a test started in /tmp/w must yield
    // WorkingDirectory=/tmp/w/relative-root.
    EXPECT_NE(unit.find("WorkingDirectory=" + (fs::current_path() / "relative-root").string() + "\n"), std::string::npos)
        << unit;
}

// The calls field counts the systemctl runs up to and including the failing one.
TEST_F(UserService, TheFirstFailingStepEndsTheInstallWithItsText) {
    struct Case {
        const char* failing;
        ToolAnswer answer;
        const char* text;
        std::size_t calls;
    };
    // when_arg limits the failure to calls that carry this argument; the others succeed. With
    // "enable" set to exit with 3, daemon-reload passes, enable fails and restart is not reached,
    // which makes 2 calls. A death by signal is reported by number and name instead of an exit
    // status.
    const Case cases[] = {
        {"daemon-reload", {.exit_code = 1, .when_arg = "daemon-reload"},
         "\"systemctl\" \"--user\" \"daemon-reload\" exited with exit status: 1", 1},
        {"enable", {.exit_code = 3, .when_arg = "enable"},
         "\"systemctl\" \"--user\" \"enable\" \"--quiet\" \"quorvane.service\" exited with exit status: 3", 2},
        {"restart", {.signal = "KILL", .when_arg = "restart"},
         "\"systemctl\" \"--user\" \"restart\" \"quorvane.service\" exited with signal: 9 (SIGKILL)", 3},
    };
    for (const auto& c : cases) {
        // A fresh sandbox for each case starts with an empty log, so the counts do not add up over
        // the loop, and no prepared failure carries over.
        qelt_test::SandboxHome sandbox;
        qelt_test::FakeTools fakes(sandbox.env());
        fakes.answer("systemctl", c.answer);
        auto installed = lifecycle::install_user_service(sandbox.data_root(), false);
        ASSERT_FALSE(installed) << c.failing;
        EXPECT_EQ(installed.error().text(), c.text);
        EXPECT_EQ(fakes.calls_of("systemctl").size(), c.calls) << c.failing;
        // What was written stays.
        EXPECT_TRUE(fs::exists(sandbox.home() / ".config/systemd/user/quorvane.service")) << c.failing;
    }
}

// With no program to start there is no exit status to report, so the error is that of the failed
// start: ENOENT, number 2.
TEST_F(UserService, MissingSystemctlIsTheIoErrorOfAMissingFile) {
    tools.remove("systemctl");
    auto started = lifecycle::run_systemctl_user({"start", "quorvane.service"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "io: No such file or directory (os error 2)");
}

TEST_F(UserService, EnabledStateComesFromTheOutputWhateverTheExitStatus) {
    // An empty enabled marks a case that must end in an error with the given text.
    struct Case {
        ToolAnswer answer;
        std::optional<bool> enabled;
        const char* error;
    };
    // "enabled" counts as true with exit status 0 and 1 alike, so the status has no say. Any of
    // the other words than "enabled" and "disabled" tried here becomes an error that quotes the
    // output trimmed: "  static \n" is reported as static. Empty output leaves nothing after the
    // colon and blank.
    const Case cases[] = {
        {{.exit_code = 0, .stdout_text = "enabled\n"}, true, ""},
        {{.exit_code = 1, .stdout_text = "enabled\n"}, true, ""},
        {{.exit_code = 1, .stdout_text = "disabled\n"}, false, ""},
        {{.exit_code = 0, .stdout_text = "  static \n"}, std::nullopt, "systemctl is-enabled: static"},
        {{.exit_code = 1, .stdout_text = "masked\n"}, std::nullopt, "systemctl is-enabled: masked"},
        {{.exit_code = 4, .stdout_text = ""}, std::nullopt, "systemctl is-enabled: "},
    };
    for (const auto& c : cases) {
        tools.answer("systemctl", c.answer);
        auto enabled = lifecycle::is_user_service_enabled();
        if (c.enabled) {
            // The streamed message is evaluated only when the check fails, which is when there is
            // an error to read.
            ASSERT_TRUE(enabled) << c.answer.stdout_text << enabled.error().text();
            EXPECT_EQ(*enabled, *c.enabled);
        } else {
            ASSERT_FALSE(enabled) << c.answer.stdout_text;
            EXPECT_EQ(enabled.error().text(), c.error);
        }
    }
    // There is no --quiet here, unlike for enable and disable, because it would suppress the very
    // output the state is read from.
    EXPECT_EQ(tools.calls().back(), "systemctl --user is-enabled quorvane.service");
}

TEST_F(UserService, UninstallRemovesUnitAndEntryAndReloads) {
    ASSERT_TRUE(lifecycle::install_user_service(home.data_root(), false));
    // Marks where the install's calls end, so that only those of the uninstall are compared below.
    const auto installed_calls = tools.calls().size();
    ASSERT_TRUE(lifecycle::uninstall_user_service());
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(desktop_entry()));
    const auto calls = tools.calls();
    EXPECT_EQ(Calls(calls.begin() + static_cast<long>(installed_calls), calls.end()),
              (Calls{"systemctl --user disable --now --quiet quorvane.service", "systemctl --user daemon-reload"}));
}

TEST_F(UserService, UninstallWithoutAUnitFileStillRemovesTheEntryAndReloadsThenReportsTheMissingFile) {
    fs::create_directories(desktop_entry().parent_path());
    std::ofstream(desktop_entry()) << lifecycle::desktop_entry_text();
    // Only the disable fails; the daemon-reload after it still succeeds.
    tools.answer("systemctl", {.exit_code = 5, .when_arg = "disable"});  // a unit that is not loaded
    auto removed = lifecycle::uninstall_user_service();
    ASSERT_FALSE(removed);
    // The result names the missing unit file and not exit status 5, so a failed disable does not
    // decide the outcome.
    EXPECT_EQ(removed.error().text(), "io: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(desktop_entry()));
    EXPECT_EQ(tools.calls(),
              (Calls{"systemctl --user disable --now --quiet quorvane.service", "systemctl --user daemon-reload"}));
}

}  // namespace
