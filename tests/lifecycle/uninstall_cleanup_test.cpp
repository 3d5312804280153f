/*
 * Checks that an uninstall removes what an installation left behind and leaves the user's own
 * files alone. One test feeds texts straight to the function that strips marked lines; the others
 * fill a sandbox home, run remove_installed_files and then look at the disk, the log of fake tools
 * and the warning stream. The options redirect the system bin directory to a temporary one and
 * shorten the pause between attempts. The desktop caches are refreshed only if the icon was there,
 * so the tests that expect tool calls write it first.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lifecycle/uninstall_cleanup.hpp"
#include "support/env_guard.hpp"
#include "support/fake_tools.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lifecycle = qelt_core::lifecycle;
constexpr const char* kMarker = "# added by the quorvane installer";

// Starts with five characters already in the output, because strip_installer_lines must append and
// not replace. For "a\nb\n" the string becomes "kept:a\nb\n", and substr(5) gives back "a\nb\n".
// If the function cleared its output, the wrong characters would be cut off and the cases would
// fail.
std::string stripped(const std::string& text) {
    std::string out = "kept:";
    lifecycle::strip_installer_lines(text, out);
    return out.substr(5);
}

TEST(StripInstallerLines, OnlyMarkedLinesGoEachWithItsOwnEnding) {
    const std::string m = kMarker;
    struct Case {
        std::string text;
        std::string expected;
    };
    // The marker takes away its whole line wherever it stands in it, together with that line's \n
    // or \r\n. The line after a marker stays, as the first case shows, and so does a line with
    // only part of the marker. A last line without a newline is removed too.
    const Case cases[] = {
        {m + "\nexport PATH=\"$HOME/.local/bin:$PATH\"\n", "export PATH=\"$HOME/.local/bin:$PATH\"\n"},
        {"a\nexport PATH=x  " + m + "\nb\n", "a\nb\n"},
        {"a\nb\n" + m, "a\nb\n"},
        {"a\r\n" + m + "\r\nb\r\n", "a\r\nb\r\n"},
        {"no marker here\n", "no marker here\n"},
        {"# added by the quorvane\n", "# added by the quorvane\n"},
        {"", ""},
        {m + "\n" + m + "\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stripped(c.text), c.expected) << c.text;
}

class Cleanup : public ::testing::Test {
protected:
    qelt_test::SandboxHome home;
    qelt_test::FakeTools tools{home.env()};
    qelt_test::TempDir system_bin;
    std::ostringstream err;
    // Twenty attempts one millisecond apart keep the test with the stubborn root short. The
    // options point at the fixture's err, so they must not outlive it.
    lifecycle::CleanupOptions options() {
        return {.system_bin_dir = system_bin.path(), .root_attempts = 20, .root_pause = std::chrono::milliseconds(1),
                .err = &err};
    }
    fs::path data() const { return home.home() / ".local/share"; }
    // The same path decides whether the caches are refreshed, so writing this file is how a test
    // asks for the tool calls.
    fs::path icon() const { return data() / "icons/hicolor/512x512/apps/example.quorvane.Qelt.png"; }
};

TEST_F(Cleanup, RemovesWhatTheInstallationLeftAndRefreshesTheCachesForTheIcon) {
    const fs::path root = home.data_root();
    qelt_test::write_file(root / "quorvane", "exe");
    qelt_test::write_file(root / "state/desired.json", "{}");
    fs::create_directories(home.home() / ".local/bin");
    fs::create_symlink(root / "quorvane", home.home() / ".local/bin/quorvane");
    fs::create_symlink(root.string() + "//quorvane", system_bin.path() / "quorvane");  // the same, written otherwise
    qelt_test::write_file(home.home() / ".config/fish/conf.d/quorvane.fish", "set -x PATH");
    // A profile of mixed content: the alias belongs to the user and must survive the removal of
    // the marked line.
    qelt_test::write_file(home.home() / ".bashrc", std::string("alias ll=ls\n") + kMarker + "\n");
    qelt_test::write_file(data() / "example.quorvane.Qelt/WebKitCache/x", "cache");
    qelt_test::write_file(home.home() / ".config/systemd/user/quorvane.service.d/override.conf", "[Service]\n");
    qelt_test::write_file(icon(), "png");

    lifecycle::remove_installed_files(root, options());

    // symlink_status looks at the link itself. Once the root is gone, a forgotten link would
    // dangle, and a plain fs::exists on its path would follow it and report false, hiding the
    // leftover.
    for (const fs::path& gone : {root, home.home() / ".local/bin/quorvane", system_bin.path() / "quorvane",
                                 home.home() / ".config/fish/conf.d/quorvane.fish", data() / "example.quorvane.Qelt",
                                 home.home() / ".config/systemd/user/quorvane.service.d", icon()})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    EXPECT_EQ(qelt_test::read_file(home.home() / ".bashrc"), "alias ll=ls\n");
    // The full log is compared, so the order counts, and kbuildsycoca5 must not appear when
    // version 6 was found.
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                                 "update-desktop-database " + (data() / "applications").string(),
                                 "gtk-update-icon-cache -f -t " + (data() / "icons/hicolor").string(),
                                 "kbuildsycoca6",
                             }));
    EXPECT_EQ(err.str(), "");
}

TEST_F(Cleanup, LinksThatPointElsewhereAndPlainFilesStay) {
    const fs::path root = home.data_root();
    qelt_test::write_file(root / "quorvane", "exe");
    fs::create_directories(home.home() / ".local/bin");
    fs::create_symlink("../../root/quorvane", home.home() / ".local/bin/quorvane");  // relative: not a match
    fs::create_symlink("/opt/other/quorvane", system_bin.path() / "quorvane");
    lifecycle::remove_installed_files(root, options());
    // is_symlink does not follow the link, so it holds although the targets do not exist.
    EXPECT_TRUE(fs::is_symlink(home.home() / ".local/bin/quorvane"));
    EXPECT_TRUE(fs::is_symlink(system_bin.path() / "quorvane"));

    // A subdirectory is used because the name quorvane in system_bin itself is still taken by the
    // link above. By now the root is gone, so this second run also starts from an already removed
    // one.
    qelt_test::write_file(system_bin.path() / "plain/quorvane", "a file");
    auto with_plain = options();
    with_plain.system_bin_dir = system_bin.path() / "plain";
    lifecycle::remove_installed_files(root, with_plain);
    EXPECT_TRUE(fs::is_regular_file(system_bin.path() / "plain/quorvane"));
}

TEST_F(Cleanup, WithoutTheIconTheCachesAreNotRefreshedAndAGoneRootIsNoWarning) {
    lifecycle::remove_installed_files(home.data_root(), options());
    EXPECT_EQ(tools.calls(), std::vector<std::string>{});
    EXPECT_EQ(err.str(), "");
}

// The refresh tries version 6 first. With that tool removed, version 5 takes its place as the last
// call in the log.
TEST_F(Cleanup, KdeFiveRunsOnlyWhenSixIsMissing) {
    tools.remove("kbuildsycoca6");
    qelt_test::write_file(icon(), "png");
    lifecycle::remove_installed_files(home.data_root(), options());
    EXPECT_EQ(tools.calls().back(), "kbuildsycoca5");
}

TEST_F(Cleanup, ARootThatResistsIsTriedTwentyTimesThenWarnedAboutAndTheRestRuns) {
    // procfs refuses every removal, even for root.
    qelt_test::write_file(icon(), "png");
    // The whole stream is compared, so the failed attempts must end in a single warning and not
    // one for each try. The missing icon afterwards shows that the cleanup went on past the
    // failure.
    lifecycle::remove_installed_files("/proc/self/fdinfo", options());
    EXPECT_EQ(err.str(), "warning: could not remove /proc/self/fdinfo (Operation not permitted (os error 1))\n");
    EXPECT_FALSE(fs::exists(icon()));
}

TEST_F(Cleanup, ProfilesAreRewrittenInPlaceOfTheirTargetKeepingModeAndLinks) {
    const fs::path real = home.home() / "dotfiles/profile";
    qelt_test::write_file(real, std::string("umask 022\n") + kMarker + "\n");
    ::chmod(real.c_str(), 0640);
    // Renaming a new file over .profile would turn the link into a plain file and leave
    // dotfiles/profile as it was. The rewrite therefore has to happen at the link's target.
    fs::create_symlink(real, home.home() / ".profile");
    qelt_test::write_file(home.home() / ".zprofile", "untouched\n");
    // A profile without the marker must not be written at all, not even with equal content; the
    // modification time would show it.
    const auto untouched_time = fs::last_write_time(home.home() / ".zprofile");
    // The bytes ff fe are not valid UTF-8, and such a profile is left as it is, marker included.
    qelt_test::write_file(home.home() / ".bash_profile", std::string("\xff\xfe ") + kMarker + "\n");  // not UTF-8

    lifecycle::remove_installed_files(home.data_root(), options());

    EXPECT_TRUE(fs::is_symlink(home.home() / ".profile"));
    EXPECT_EQ(qelt_test::read_file(real), "umask 022\n");
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so 0640 must match exactly.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(fs::last_write_time(home.home() / ".zprofile"), untouched_time);
    EXPECT_EQ(qelt_test::read_file(home.home() / ".bash_profile"), std::string("\xff\xfe ") + kMarker + "\n");
    // Nothing of the rewrite is left beside the profile.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(real.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
