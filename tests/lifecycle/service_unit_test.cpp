/*
 * Checks the generated text of the systemd user unit and of the desktop entry. The unit is made
 * from a data root and a headless flag, and the result is either the text or an error. Both
 * editions are first compared in full for a plain root, then roots with special characters are
 * checked for quoting, escaping or refusal. The last test hands generated units to
 * systemd-analyze, so the rules are also measured against systemd's own parser.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lifecycle/service_unit.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"

namespace {

namespace fs = std::filesystem;
using qelt_core::lifecycle::desktop_entry_text;
using qelt_core::lifecycle::user_unit_text;

// The desktop edition lives and ends with the graphical session. In ExecStopPost= the leading dash
// makes systemd ignore a failure, and $$ is its escape for one dollar sign, so the shell sees
// $(grep ...) and $m. The loop takes the second field of the fuse.quorvane lines in
// /proc/self/mounts: "x /mnt/a fuse.quorvane rw 0 0" gives /mnt/a. A mount point that ls cannot
// list is then unmounted lazily.
constexpr const char* kDesktopUnit =
    "[Unit]\n"
    "Description=Quorvane Qelt\n"
    "After=graphical-session.target\n"
    "PartOf=graphical-session.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/srv/qelt/quorvane run\n"
    "WorkingDirectory=/srv/qelt\n"
    "KillMode=mixed\n"
    "Environment=QELT_ROOT=/srv/qelt\n"
    "Environment=WEBKIT_DISABLE_DMABUF_RENDERER=1\n"
    "Environment=GDK_BACKEND=x11\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "ExecStopPost=-/bin/sh -c 'for m in $$(grep \" fuse.quorvane \" /proc/self/mounts | cut -d\" \" -f2); do ls "
    "\"$$m\" >/dev/null 2>&1 || fusermount -uz \"$$m\" 2>/dev/null; done; exit 0'\n"
    "\n"
    "[Install]\n"
    "WantedBy=graphical-session.target\n";

// Without a graphical session the unit hangs on default.target. Restart=always brings the agent
// back after a clean exit too, whereas the desktop edition with on-failure stays down when it
// exits cleanly.
constexpr const char* kHeadlessUnit =
    "[Unit]\n"
    "Description=Quorvane Qelt agent\n"
    "\n"
    "[Service]\n"
    "ExecStart=/srv/qelt/quorvane run\n"
    "WorkingDirectory=/srv/qelt\n"
    "Environment=QELT_ROOT=/srv/qelt\n"
    "Restart=always\n"
    "RestartSec=2\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

TEST(ServiceUnit, BothEditionsHaveTheirExactText) {
    EXPECT_EQ(user_unit_text("/srv/qelt", false).value(), kDesktopUnit);
    EXPECT_EQ(user_unit_text("/srv/qelt", true).value(), kHeadlessUnit);
}

// The text takes no data root: the entry only starts the unit, and the unit already carries
// QELT_ROOT.
TEST(ServiceUnit, DesktopEntryStartsTheServiceNotTheExecutable) {
    EXPECT_EQ(desktop_entry_text(),
              "[Desktop Entry]\nType=Application\nName=Quorvane Qelt\nComment=Quorvane Qelt device agent\n"
              "Exec=systemctl --user start quorvane.service\nIcon=example.quorvane.Qelt\nTerminal=false\n"
              "StartupNotify=false\nCategories=Utility;\n");
}

// The lines that carry the data root, for roots that systemd would otherwise read differently.
TEST(ServiceUnit, RootsWithSpecialCharactersAreQuotedAndEscaped) {
    struct Case {
        const char* root;
        const char* exec_start;
        const char* working_dir;
        const char* environment;
    };
    // A blank puts quotes around the program path and around the whole Environment= assignment,
    // but not around WorkingDirectory=, which takes the rest of its line as the path. A percent
    // sign starts a specifier in systemd, so /srv/100% must be written /srv/100%%. A dollar sign
    // stays single in these three lines.
    const Case cases[] = {
        {"/home/a b", "ExecStart=\"/home/a b/quorvane\" run", "WorkingDirectory=/home/a b",
         "Environment=\"QELT_ROOT=/home/a b\""},
        {"/srv/100%", "ExecStart=/srv/100%%/quorvane run", "WorkingDirectory=/srv/100%%",
         "Environment=QELT_ROOT=/srv/100%%"},
        {"/srv/$HOME", "ExecStart=/srv/$HOME/quorvane run", "WorkingDirectory=/srv/$HOME",
         "Environment=QELT_ROOT=/srv/$HOME"},
    };
    for (const auto& c : cases) {
        for (const bool headless : {false, true}) {
            const std::string unit = user_unit_text(c.root, headless).value();
            // The newline on both sides makes the match cover a complete line, so a stray quote or
            // trailing text would fail it.
            EXPECT_NE(unit.find(std::string("\n") + c.exec_start + "\n"), std::string::npos) << c.root << "\n" << unit;
            EXPECT_NE(unit.find(std::string("\n") + c.working_dir + "\n"), std::string::npos) << c.root << "\n" << unit;
            EXPECT_NE(unit.find(std::string("\n") + c.environment + "\n"), std::string::npos) << c.root << "\n" << unit;
        }
    }
}

TEST(ServiceUnit, RootThatNoUnitCanRunFromIsRefused) {
    // A newline in the root would end the ExecStart= line and make the rest a directive of its
    // own. The other roots hold a control character, a quote or a backslash, and these are refused
    // rather than escaped.
    for (const char* root : {"/srv/a\nExecStartPre=/bin/evil", "/srv/tab\there", "/srv/del\x7f", "/srv/say \"hi\"",
                             "/srv/it's", "/srv/back\\slash"}) {
        auto unit = user_unit_text(root, false);
        ASSERT_FALSE(unit) << root;
        EXPECT_NE(unit.error().text().find("choose another QELT_ROOT"), std::string::npos) << unit.error().text();
    }
}

// systemd's own reading of the units, when Debian's systemd is on the machine. It checks that
// ExecStart= names the installed executable, so each root gets one.
TEST(ServiceUnit, SystemdAnalyzeAcceptsTheUnits) {
    const fs::path analyze = "/usr/bin/systemd-analyze";
    if (!fs::exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    qelt_test::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path units = home / ".config" / "systemd" / "user";
    fs::create_directories(units);
    // XDG_RUNTIME_DIR is expected to be accessible to its owner alone, hence the mode 0700 set
    // next.
    fs::create_directories(dir.path() / "runtime");
    ::chmod((dir.path() / "runtime").c_str(), 0700);
    for (const std::string name : {"plain", "with blank", "100% sure", "cost $5", "a;b&c"}) {
        for (const bool headless : {false, true}) {
            const fs::path root = dir.path() / name;
            fs::create_directories(root);
            // Any executable will do, since verify does not start it. The second edition reuses
            // the same root, so the copy must be allowed to overwrite.
            fs::copy_file("/bin/true", root / "quorvane", fs::copy_options::overwrite_existing);
            const fs::path unit = units / "quorvane.service";
            // The stream is a temporary that closes at the end of this statement, so the text is
            // on disk before systemd-analyze reads it. Truncating removes the unit of the previous
            // round, which had the same path.
            std::ofstream(unit, std::ios::trunc) << user_unit_text(root, headless).value();
            qelt_core::system::ProcessSpec spec;
            spec.program = analyze.string();
            spec.args = {"verify", "--user", unit.string()};
            // These variables point systemd-analyze at the temporary home and away from the units
            // of the user who runs the tests.
            spec.env = {{"HOME", home.string()},
                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                        {"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()}};
            spec.stdin_null = true;
            spec.stderr_to = qelt_core::system::Redirect::to_stdout();
            const auto verified = qelt_core::system::run_captured(spec, std::chrono::seconds(60));
            ASSERT_TRUE(verified) << verified.error().text();
            EXPECT_TRUE(verified->status.success()) << name << (headless ? " headless\n" : " desktop\n") << verified->output;
            // A warning need not change the exit status, so the merged output must be empty as
            // well.
            EXPECT_EQ(verified->output, "") << name << "\n" << verified->output;
        }
    }
}

}  // namespace
