/*
 * Runs the real program's service, uninstall, reset and bare start commands and compares exit
 * status, printed text, files on disk and recorded tool calls with exact expectations. Each test
 * first puts the sandbox into a state, such as an installed copy, a saved session or an installed
 * service, then runs one or more commands in it. Fake tools record the systemctl calls and a fake
 * control plane records the deregistration, so a test can also prove that nothing was called. Both
 * records grow over a whole test, which is why some tests take a snapshot before the command they
 * judge.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/paths.hpp"
#include "lifecycle/service_unit.hpp"
#include "onboard/session_file.hpp"
#include "support/env_guard.hpp"
#include "support/fake_agent_socket.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_tools.hpp"
#include "support/file_text.hpp"
#include "support/program_run.hpp"
#include "system/process.hpp"

// The lifecycle commands as a user runs them, in a sandboxed home with fake service tools.
namespace {

namespace fs = std::filesystem;
using qelt_test::run_program;
using qelt_test::Reply;
using Calls = std::vector<std::string>;

// GoogleTest builds a new fixture for every test, so no files, calls or requests carry over from
// one to the next.
class LifecycleCommands : public ::testing::Test {
protected:
    qelt_test::SandboxHome home;
    // Needs home.env(), so home must stay declared above it: members are initialised in the order
    // of their declaration.
    qelt_test::FakeTools tools{home.env()};
    qelt_test::FakeControlPlane plane;

    fs::path root() const { return home.data_root(); }
    fs::path unit_file() const { return home.home() / ".config/systemd/user/quorvane.service"; }
    fs::path desktop_entry() const { return home.home() / ".local/share/applications/example.quorvane.Qelt.desktop"; }

    // Saves a session under the root and prepares the control plane's answer to its removal. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    void enrol() {
        qelt_core::session::Identity identity{"dev-9", "key-9", plane.api_base(), std::nullopt, std::nullopt};
        qelt_core::session::TransportConfig transport{"zenoh", {"tcp/127.0.0.1:7447"}, "dev-9", "pw"};
        ASSERT_TRUE(qelt_core::onboard::save_session(root(), qelt_core::onboard::new_session(identity, transport)));
        // The path ends in the device id of the identity above; the two must agree for a
        // deregistration to find this answer.
        plane.on("DELETE", "/agent/dev-9", Reply::empty(204));
    }
    // A small stand-in for the installed executable: the commands only name it, never run
    // it, and a copy of the real build would cost each test its size in disk writes.
    void install_copy() {
        // copy_file makes no parent folders, so the root has to exist first.
        ASSERT_TRUE(qelt_core::ensure_store_dirs(root()));
        fs::copy_file("/bin/true", root() / "quorvane", fs::copy_options::overwrite_existing);
    }
};

TEST_F(LifecycleCommands, ServiceInstallWritesTheDesktopUnitThatSystemdAccepts) {
    install_copy();
    const auto installed = run_program({"service", "install"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "");
    // This checks that the file holds the generated text for this root in full. Whether that text
    // is a valid unit is left to systemd-analyze below.
    EXPECT_EQ(qelt_test::read_file(unit_file()), qelt_core::lifecycle::user_unit_text(root(), false).value());
    EXPECT_EQ(qelt_test::read_file(desktop_entry()), qelt_core::lifecycle::desktop_entry_text());
    // The order matters: systemd has to reload its unit files before it can enable and restart a
    // new one. Comparing the whole list also rules out extra calls.
    EXPECT_EQ(tools.calls(), (Calls{"systemctl --user daemon-reload", "systemctl --user enable --quiet quorvane.service",
                                    "systemctl --user restart quorvane.service"}));

    // The skip comes after the checks on files and calls, so those still count on a machine
    // without systemd-analyze.
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    fs::create_directories(home.base() / "runtime");
    // The runtime directory must belong to its user alone, mode 0700.
    fs::permissions(home.base() / "runtime", fs::perms::owner_all);
    qelt_core::system::ProcessSpec spec;
    spec.program = "/usr/bin/systemd-analyze";
    spec.args = {"verify", "--user", unit_file().string()};
    spec.env = {{"XDG_RUNTIME_DIR", (home.base() / "runtime").string()}};
    // Warnings go to stderr, so the streams are joined to let the empty output checked below cover
    // them too.
    spec.stderr_to = qelt_core::system::Redirect::to_stdout();
    const auto verified = qelt_core::system::run_captured(spec, std::chrono::seconds(60));
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->status.success()) << verified->output;
    EXPECT_EQ(verified->output, "");
}

TEST_F(LifecycleCommands, ServiceInstallWithoutTheInstalledCopyRefusesAndWritesNothing) {
    // The root exists but is empty, so the refusal is about the missing copy and not about a
    // missing folder.
    fs::create_directories(root());
    const auto refused = run_program({"service", "install"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    const std::string copy = (root() / "quorvane").string();
    EXPECT_TRUE(refused.err.starts_with("error: the installed copy " + copy + " that the service starts is missing"))
        << refused.err;
    // It says how to make the copy: from the image, or this very build copied there.
    EXPECT_NE(refused.err.find(fmt::format("install -D -m 0755 {} {}\n", fs::canonical(QELT_EXECUTABLE).string(), copy)),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(desktop_entry()));
    EXPECT_TRUE(tools.calls().empty());

    // The same sandbox succeeds once the copy is there, so the refusal left nothing behind that
    // blocks a later install.
    install_copy();
    EXPECT_EQ(run_program({"service", "install"}).status, 0);
    EXPECT_TRUE(fs::exists(unit_file()));
}

TEST_F(LifecycleCommands, ServiceFailuresEndWithTheirTextAndStatusOne) {
    install_copy();
    // Only calls with the argument "enable" fail. The daemon-reload before it still passes, which
    // makes two recorded calls in all.
    tools.answer("systemctl", {.exit_code = 1, .when_arg = "enable"});
    const auto install = run_program({"service", "install"});
    EXPECT_EQ(install.status, 1);
    EXPECT_EQ(install.err, "error: \"systemctl\" \"--user\" \"enable\" \"--quiet\" \"quorvane.service\" exited with exit "
                           "status: 1\n");
    EXPECT_EQ(tools.calls_of("systemctl").size(), 2u);  // no restart after the failed enable

    // Without when_arg the answer holds for any systemctl call. The tool's status 3 appears in the
    // message, while the program itself still ends with 1.
    tools.answer("systemctl", {.exit_code = 3});
    const auto start = run_program({"service", "start"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err, "error: \"systemctl\" \"--user\" \"start\" \"quorvane.service\" exited with exit status: 3\n");
    // A default answer lets systemctl succeed again for the stop.
    tools.answer("systemctl", {});
    EXPECT_EQ(run_program({"service", "stop"}).status, 0);
    EXPECT_EQ(tools.calls().back(), "systemctl --user stop quorvane.service");
}

TEST_F(LifecycleCommands, ServiceUninstallASecondTimeReportsTheMissingUnitFile) {
    install_copy();
    ASSERT_EQ(run_program({"service", "install"}).status, 0);
    const auto first = run_program({"service", "uninstall"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(desktop_entry()));
    const auto second = run_program({"service", "uninstall"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "error: io: No such file or directory (os error 2)\n");
    // The record covers all three runs, so this says only that no tool call came after a
    // daemon-reload.
    EXPECT_EQ(tools.calls().back(), "systemctl --user daemon-reload");
}

TEST_F(LifecycleCommands, UninstallRemovesEverythingThenDeregistersFromMemory) {
    install_copy();
    enrol();
    ASSERT_EQ(run_program({"service", "install"}).status, 0);
    const auto removed = run_program({"uninstall"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    // The order of the lines shows that the files go first and Control is told afterwards.
    EXPECT_EQ(removed.out, "quorvane removed from this device.\nDeregistering from Control…\nDeregistered from Control.\n");
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(desktop_entry()));
    ASSERT_EQ(plane.requests().size(), 1u);
    EXPECT_EQ(plane.requests().at(0).method, "DELETE");
    // The root and its session file are already gone by the time of this request, so the key must
    // have been read before the removal.
    EXPECT_EQ(plane.requests().at(0).headers.get("authorization"), "Bearer key-9");
}

TEST_F(LifecycleCommands, UninstallKeepingTheRegistrationSaysNothingAboutControl) {
    install_copy();
    // The device is enrolled here as well, so the silence about Control comes from the option and
    // not from a missing session.
    enrol();
    const auto removed = run_program({"uninstall", "--keep-registration"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "quorvane removed from this device.\n");
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_EQ(plane.requests().size(), 0u);
}

TEST_F(LifecycleCommands, UninstallOfTheHomeFolderIsRefusedAndTouchesNothing) {
    qelt_test::write_file(home.home() / "notes.txt", "mine");
    // Even with a session.json in it, the folder is refused for being the home folder.
    qelt_test::write_file(home.home() / "session.json", "{}");
    const auto refused = run_program({"uninstall"}, {{"QELT_ROOT", home.home().string()}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: refusing to remove " + home.home().string() +
                               ": it is the home folder or a folder that holds it\n");
    EXPECT_EQ(qelt_test::read_file(home.home() / "notes.txt"), "mine");
    // The refusal comes before any service tool is called.
    EXPECT_EQ(tools.calls(), Calls{});

    const auto artifacts = run_program({"reset", "--artifacts"}, {{"QELT_ROOT", home.home().string()}});
    EXPECT_EQ(artifacts.status, 1);
    EXPECT_TRUE(fs::exists(home.home() / "notes.txt"));
}

TEST_F(LifecycleCommands, UninstallAndResetOfAFolderTheAgentDidNotMakeTouchNothing) {
    install_copy();
    // A working service on the default root gives the refused commands something they could
    // wrongly disturb.
    ASSERT_EQ(run_program({"service", "install"}).status, 0);
    const fs::path projects = home.base() / "projects";
    // These names resemble a data root's own, but "state" is a plain file here and "models" holds
    // source code. Such names alone must not be enough for a removal.
    qelt_test::write_file(projects / "state", "a source file named state");
    qelt_test::write_file(projects / "models/net.py", "import torch");
    const auto calls_before = tools.calls();
    // The first element spells out its type so that the list's element type can be deduced; the
    // second then converts to it.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"uninstall"}, {"reset", "--artifacts"}}) {
        const auto refused = run_program(command, {{"QELT_ROOT", projects.string()}});
        EXPECT_EQ(refused.status, 1) << command.at(0);
        EXPECT_EQ(refused.err, "error: refusing to remove " + projects.string() +
                                   ": it is not a data root quorvane made (no state/data-root, nor state/ with "
                                   "session.json, desired.json or the agent's lock)\n");
        EXPECT_EQ(refused.out, "");
    }
    EXPECT_EQ(qelt_test::read_file(projects / "models/net.py"), "import torch");
    EXPECT_EQ(tools.calls(), calls_before);
    EXPECT_TRUE(fs::exists(unit_file()));
}

TEST_F(LifecycleCommands, UninstallOfAMissingRootRemovesNothingAndSaysSo) {
    install_copy();
    ASSERT_EQ(run_program({"service", "install"}).status, 0);
    // The install has already made its calls, so the check is for no new ones, not for an empty
    // list.
    const auto calls_before = tools.calls();
    // A mistyped root next to a real installation: the error must not fall back to the default
    // root or touch its service.
    const fs::path typo = home.base() / "roto";
    const auto missing = run_program({"uninstall"}, {{"QELT_ROOT", typo.string()}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "error: " + typo.string() + " does not exist; nothing was removed\n");
    EXPECT_EQ(tools.calls(), calls_before);
    EXPECT_TRUE(fs::exists(unit_file()));
    EXPECT_TRUE(fs::exists(desktop_entry()));
    EXPECT_TRUE(fs::exists(root() / "quorvane"));
}

TEST_F(LifecycleCommands, UninstallThroughALinkRemovesTheRealRootAndLeavesAnotherRootsService) {
    install_copy();
    enrol();
    ASSERT_EQ(run_program({"service", "install"}).status, 0);  // the service runs on root()
    const fs::path other = home.base() / "other-root";
    ASSERT_TRUE(qelt_core::ensure_store_dirs(other));
    // Together with the store folders this makes the second root one that uninstall accepts.
    qelt_test::write_file(other / "session.json", "{}");
    const fs::path link = home.base() / "link";
    fs::create_symlink(other, link);
    const auto calls_before = tools.calls();

    const auto removed = run_program({"uninstall", "--keep-registration"}, {{"QELT_ROOT", link.string()}});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "quorvane removed from this device.\n");
    EXPECT_FALSE(fs::exists(other));
    // exists() on the path itself follows links and would report a dangling link as missing.
    // symlink_status looks at the link, so this proves that the link is gone as well as its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    // The installed service is root()'s: it stays, enabled, with its files.
    EXPECT_EQ(tools.calls(), calls_before);
    EXPECT_TRUE(fs::exists(unit_file()));
    EXPECT_TRUE(fs::exists(desktop_entry()));
    // The default root keeps its session, so only the root named by QELT_ROOT was removed.
    EXPECT_TRUE(fs::exists(root() / "session.json"));
}

TEST_F(LifecycleCommands, ResetClearsDeployedStateAndWithItsOptionsMore) {
    // The saved session is what the plain reset must keep and the hard reset must deregister and
    // remove.
    enrol();
    qelt_test::write_file(root() / "state/desired.json", "{}");
    qelt_test::write_file(root() / "state/status.json", "{}");
    qelt_test::write_file(root() / "models/m.gguf", "w");

    const auto soft = run_program({"reset"});
    ASSERT_EQ(soft.status, 0) << soft.err;
    EXPECT_EQ(soft.out, "reset: deployed state cleared, session kept; restart the agent to continue\n");
    EXPECT_FALSE(fs::exists(root() / "state/desired.json"));
    EXPECT_FALSE(fs::exists(root() / "state/status.json"));
    EXPECT_TRUE(fs::exists(root() / "session.json"));

    // desired.json and status.json are gone by now, so this run also shows that a reset with no
    // deployed state left still succeeds.
    const auto artifacts = run_program({"reset", "--artifacts"});
    ASSERT_EQ(artifacts.status, 0) << artifacts.err;
    EXPECT_EQ(artifacts.out, "removed " + (root() / "models").string() +
                                 "\nreset: deployed state cleared, session kept; restart the agent to continue\n");

    const auto hard = run_program({"reset", "--hard"});
    ASSERT_EQ(hard.status, 0) << hard.err;
    EXPECT_EQ(hard.out, "reset (hard): deregistered and session removed\n");
    EXPECT_EQ(hard.err, "");
    EXPECT_FALSE(fs::exists(root() / "session.json"));
    // One request over all three runs: the two milder resets never contacted the control plane.
    ASSERT_EQ(plane.requests().size(), 1u);
    EXPECT_EQ(plane.requests().at(0).path, "/agent/dev-9");
}

TEST_F(LifecycleCommands, AStartFromAnApplicationImageInstallsItAndStartsTheService) {
    const fs::path image = home.base() / "Quorvane.AppImage";
    fs::copy_file("/bin/true", image);  // the start copies the image and hands over to the service
    // No command is given; the APPIMAGE variable alone turns this start into an installation.
    const auto started = run_program({}, {{"APPIMAGE", image.string()}});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "Quorvane Qelt installed and starting.\n");
    EXPECT_EQ(qelt_test::read_file(root() / "quorvane"), qelt_test::read_file(image));
    // The installed copy must be executable for the service to start it, and writable by its owner
    // only.
    EXPECT_EQ(fs::status(root() / "quorvane").permissions(), fs::perms(0755));
    for (const char* dir : {"state", "models", "logs", "previous"}) EXPECT_TRUE(fs::is_directory(root() / dir)) << dir;
    // The unit is the same text that "service install" writes for this root.
    EXPECT_EQ(qelt_test::read_file(unit_file()), qelt_core::lifecycle::user_unit_text(root(), false).value());
    EXPECT_EQ(tools.calls().back(), "systemctl --user restart quorvane.service");
}

TEST_F(LifecycleCommands, AnEmptyApplicationImageVariableNamesNoImage) {
    // With an agent already answering in this root, the bare start has nothing to launch and ends
    // with status 0.
    qelt_test::FakeAgentSocket agent(root());  // another instance owns the agent
    const auto started = run_program({}, {{"APPIMAGE", ""}});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "");
    // A missing copy and an empty call list show that the empty value did not lead into the
    // installation.
    EXPECT_FALSE(fs::exists(root() / "quorvane"));
    EXPECT_EQ(tools.calls(), Calls{});
}

}  // namespace
