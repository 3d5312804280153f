/*
 * Runs the removal of an earlier product's installation against a sandbox home with fake command
 * line tools. Each test lays out some of the old files, calls legacy_uninstall with the fixture's
 * options, and then looks at three things: the lines printed to out, the commands the fakes
 * recorded in order, and what is left on disk. The last test takes remove_path by itself and shows
 * how it treats links.
 */
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/legacy_removal.hpp"
#include "support/env_guard.hpp"
#include "support/fake_tools.hpp"
#include "support/file_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lifecycle = qelt_core::lifecycle;
using Calls = std::vector<std::string>;

class LegacyRemoval : public ::testing::Test {
protected:
    qelt_test::SandboxHome home;
    // Built from the environment of home, so home must be declared before it.
    qelt_test::FakeTools tools{home.env()};
    qelt_test::TempDir system_bin;
    // The options hold a pointer to this stream, so it has to outlive the call.
    std::ostringstream out;

    fs::path data() const { return home.home() / ".local/share"; }
    fs::path legacy_root() const { return data() / "ulmex"; }
    fs::path units() const { return home.home() / ".config/systemd/user"; }
    // own_unit names the systemd unit the caller itself runs in; without one, no unit gets special
    // treatment. The limit of two minutes is far above what a fake tool needs, so only the test
    // that lowers it can run into it.
    lifecycle::LegacyRemovalOptions options(std::optional<std::string> own_unit = std::nullopt) {
        return {.system_bin_dir = system_bin.path(),
                .uninstaller_limit = std::chrono::milliseconds(120'000),
                .own_unit = std::move(own_unit),
                .out = &out};
    }
};

TEST_F(LegacyRemoval, NoTraceOfTheLegacyProductDoesAndPrintsNothing) {
    lifecycle::legacy_uninstall(options());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(tools.calls(), Calls{});
}

TEST_F(LegacyRemoval, AFullInstallationIsRemovedThroughItsUninstallerAndDirectly) {
    // Places a fake uninstaller in the old root. It records its call and its environment but
    // deletes nothing, so the files that go in this test are removed by legacy_uninstall itself.
    tools.script_at(legacy_root() / "ulmex-qelt");
    qelt_test::write_file(legacy_root() / "models/m.gguf", "weights");
    qelt_test::write_file(units() / "ulmex-qelt-agent.service", "[Service]\n");
    qelt_test::write_file(units() / "ulmex-qelt-agent.service.d/x.conf", "[Service]\n");
    qelt_test::write_file(units() / "ulmex-qelt.service", "[Service]\n");
    fs::create_directories(home.home() / ".local/bin");
    fs::create_symlink(legacy_root() / "gone/ulmex", home.home() / ".local/bin/ulmex");  // into the root, dangling
    // Has the old product's name but points outside its root, so it must survive: a link is judged
    // by its target and not by its name.
    fs::create_symlink("/opt/elsewhere/ulmex", system_bin.path() / "ulmex");
    qelt_test::write_file(data() / "applications/ulmex-qelt.desktop", "[Desktop Entry]\n");
    qelt_test::write_file(data() / "icons/hicolor/128x128/apps/ulmex-qelt.png", "png");
    // Two secrets in the caller's environment, which must not reach the uninstaller. Both values
    // contain the word secret, so one search below covers them.
    home.env().set("QUORVANE_FLEET_KEY", "fleet-secret").set("OPENAI_API_KEY", "sk-secret");

    lifecycle::legacy_uninstall(options());

    EXPECT_EQ(out.str(), "removing the previous Ulmex Qelt install\nremoved the previous Ulmex Qelt install\n");
    // The order matters: the uninstaller runs first, while its root is still there, then each unit
    // is disabled, and systemd reloads once after the last of them. The desktop and icon caches
    // are refreshed at the end.
    EXPECT_EQ(tools.calls(), (Calls{
                                 "ulmex-qelt uninstall",
                                 "systemctl --user disable --now --quiet ulmex-qelt-agent.service",
                                 "systemctl --user disable --now --quiet ulmex-qelt.service",
                                 "systemctl --user daemon-reload",
                                 "update-desktop-database " + (data() / "applications").string(),
                                 "gtk-update-icon-cache -f -t " + (data() / "icons/hicolor").string(),
                                 "kbuildsycoca6",
                             }));
    const std::string env = tools.recorded_env("ulmex-qelt");
    EXPECT_NE(env.find("ULMEX_INSTALL_ROOT=" + legacy_root().string() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HOME=" + home.home().string() + "\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("secret"), std::string::npos) << env;
    for (const fs::path& gone : {legacy_root(), units() / "ulmex-qelt-agent.service",
                                 units() / "ulmex-qelt-agent.service.d", units() / "ulmex-qelt.service",
                                 home.home() / ".local/bin/ulmex", data() / "applications/ulmex-qelt.desktop"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    EXPECT_TRUE(fs::is_symlink(system_bin.path() / "ulmex"));

    // A second call finds nothing and says nothing.
    out.str("");
    lifecycle::legacy_uninstall(options());
    EXPECT_EQ(out.str(), "");
}

TEST_F(LegacyRemoval, TheUnitThisProcessRunsInIsDisabledButNotStopped) {
    qelt_test::write_file(units() / "ulmex-qelt-agent.service", "[Service]\n");
    qelt_test::write_file(units() / "ulmex-qelt-companion.service", "[Service]\n");
    lifecycle::legacy_uninstall(options("ulmex-qelt-agent.service"));
    // With --now, disable also stops the unit, which for the unit this process runs in would end
    // the removal halfway. That unit is therefore disabled without it, and after the others. No
    // cache commands follow, as there were no desktop or icon files to remove.
    EXPECT_EQ(tools.calls(), (Calls{
                                 "systemctl --user disable --now --quiet ulmex-qelt-companion.service",
                                 "systemctl --user disable --quiet ulmex-qelt-agent.service",
                                 "systemctl --user daemon-reload",
                             }));
    // No legacy root: the lines are printed all the same, and nothing else is touched.
    EXPECT_EQ(out.str(), "removing the previous Ulmex Qelt install\nremoved the previous Ulmex Qelt install\n");
}

TEST_F(LegacyRemoval, AnUninstallerThatHangsIsKilledAtItsLimitAndTheRootStillGoes) {
    tools.script_at(legacy_root() / "ulmex-qelt", {.hang = true});
    qelt_test::LogCapture logs;
    auto limited = options();
    // Low enough to reach the limit quickly, as the fake uninstaller never returns by itself.
    limited.uninstaller_limit = std::chrono::milliseconds(300);
    lifecycle::legacy_uninstall(limited);
    EXPECT_EQ(logs.with_message("the previous Ulmex Qelt uninstall did not finish in time; removing its files directly",
                                "qelt_core::migrate::ulmex")
                  .size(),
              1u);
    // The timeout is a warning and not the end: the root is still deleted directly.
    EXPECT_FALSE(fs::exists(legacy_root()));
}

TEST_F(LegacyRemoval, ARootWithOnlyItsBootFileIsRemovedWithoutAnUninstaller) {
    qelt_test::write_file(legacy_root() / "boot.json", "{}");
    lifecycle::legacy_uninstall(options());
    EXPECT_FALSE(fs::exists(legacy_root()));
    // With no uninstaller in the root and no units or desktop files, no command is run at all.
    EXPECT_EQ(tools.calls(), Calls{});
}

TEST(RemovePath, RemovesTreesFilesAndLinksButNotWhatALinkPointsTo) {
    qelt_test::TempDir dir;
    qelt_test::write_file(dir.path() / "tree/a/b", "x");
    qelt_test::write_file(dir.path() / "file", "x");
    qelt_test::write_file(dir.path() / "target/kept", "x");
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "dir-link");
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
    EXPECT_TRUE(lifecycle::remove_path(dir.path() / "tree"));
    EXPECT_TRUE(lifecycle::remove_path(dir.path() / "file"));
    EXPECT_TRUE(lifecycle::remove_path(dir.path() / "dir-link"));
    // Only the link was removed. Following it would have deleted the folder it points to.
    EXPECT_TRUE(fs::exists(dir.path() / "target/kept"));
    // A dangling link gives false and stays in place, the same answer as for a path that does not
    // exist. The dangling link in the full installation above does go, so a caller that must clear
    // such links cannot rely on this function alone.
    EXPECT_FALSE(lifecycle::remove_path(dir.path() / "dangling"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
    EXPECT_FALSE(lifecycle::remove_path(dir.path() / "nothing"));
}

}  // namespace
