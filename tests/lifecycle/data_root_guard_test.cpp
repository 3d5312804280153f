/*
 * Checks the guard that decides whether a folder may be deleted as a data root. The first test
 * builds a sandbox of folders, files and links, then asks about each path and compares both the
 * verdict and the reason in the message. The second asks about the real home of the current user
 * while HOME names another folder. The guard is only asked: neither test removes the paths it is
 * given.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/paths.hpp"
#include "lifecycle/data_root_guard.hpp"
#include "support/env_guard.hpp"
#include "support/file_text.hpp"

namespace {

namespace fs = std::filesystem;
using qelt_core::lifecycle::check_removable_data_root;

TEST(DataRootGuard, OnlyADataRootTheAgentMadeMayBeRemoved) {
    qelt_test::SandboxHome home;
    const fs::path base = home.base();
    // Four ways to be recognised follow: the marker file, state/desired.json, session.json beside
    // a state folder, or the lock file in state. session.json without the folder is not enough, as
    // session-only shows.
    qelt_test::write_file(base / "marked/state/data-root", "quorvane data root\n");
    qelt_test::write_file(base / "older-desired/state/desired.json", "{}");
    qelt_test::write_file(base / "older-session/session.json", "{}");
    fs::create_directories(base / "older-session/state");
    qelt_test::write_file(base / "older-lock/state/quorvane.lock", "12");
    // Folders that merely hold one of the agent's names.
    qelt_test::write_file(base / "projects/state", "a source file called state");
    qelt_test::write_file(base / "projects/main.cpp", "int main() {}");
    qelt_test::write_file(base / "work/state/notes.txt", "mine");
    qelt_test::write_file(base / "with-exe/quorvane", "x");
    qelt_test::write_file(base / "session-only/session.json", "{}");
    qelt_test::write_file(base / "documents/thesis.odt", "years of work");
    qelt_test::write_file(base / "a-file", "x");
    qelt_test::write_file(home.home() / "state/desired.json", "{}");  // even with the agent's files in it
    fs::create_symlink(home.home(), base / "link-to-home");
    fs::create_symlink(base / "marked", base / "link-to-marked");
    fs::create_symlink(base / "nowhere", base / "dangling");

    struct Case {
        fs::path root;
        bool allowed;
        // Part of the message a refusal must contain; empty for the roots that are allowed.
        const char* why;
    };
    const std::string home_why = "it is the home folder or a folder that holds it";
    const std::string not_ours = "it is not a data root quorvane made";
    // The home folder appears in several spellings, with a final slash, through state/.. and
    // through a link, because comparing the paths as text would miss them. base is refused since
    // the sandbox home lies inside it.
    const Case cases[] = {
        {base / "marked", true, ""},
        {base / "older-desired", true, ""},
        {base / "older-session", true, ""},
        {base / "older-lock", true, ""},
        {base / "link-to-marked", true, ""},
        {base / "projects", false, not_ours.c_str()},
        {base / "work", false, not_ours.c_str()},
        {base / "with-exe", false, not_ours.c_str()},
        {base / "session-only", false, not_ours.c_str()},
        {base / "documents", false, not_ours.c_str()},
        {base / "a-file", false, "it is not a folder"},
        {base / "not-there", false, "does not exist; nothing was removed"},
        {base / "dangling", false, "which does not exist; nothing was removed"},
        {home.home(), false, home_why.c_str()},
        {home.home().string() + "/", false, home_why.c_str()},
        {home.home() / "state" / "..", false, home_why.c_str()},
        {base, false, home_why.c_str()},
        {base / "link-to-home", false, home_why.c_str()},
        {"/", false, "it is the file system's root"},
    };
    for (const auto& c : cases) {
        const auto checked = check_removable_data_root(c.root);
        EXPECT_EQ(static_cast<bool>(checked), c.allowed) << c.root;
        // The message begins either with the path itself, as for a missing folder, or with the
        // refusal and the path, so the user sees the name as it was typed.
        if (!checked) {
            EXPECT_TRUE(checked.error().text().starts_with(c.root.string()) ||
                        checked.error().text().starts_with("refusing to remove " + c.root.string() + ": "))
                << checked.error().text();
            EXPECT_NE(checked.error().text().find(c.why), std::string::npos) << checked.error().text();
        }
    }
    // A link is answered with the folder it leads to, so the caller goes on with the real path and
    // not with the link.
    EXPECT_EQ(check_removable_data_root(base / "link-to-marked").value(), base / "marked");
}

TEST(DataRootGuard, TheHomeOfThePasswordEntryCountsWhateverHomeSays) {
    const auto own_home = qelt_core::password_home_dir();
    if (!own_home || !fs::is_directory(*own_home)) GTEST_SKIP() << "this user has no home folder on disk";
    qelt_test::SandboxHome home;  // HOME now names another folder
    std::vector<fs::path> roots{*own_home};
    // The parent is tried as well, for /home/u that is /home. A home directly below the root has /
    // as its parent, which is refused with a different reason and would fail the check below.
    if (own_home->parent_path() != own_home->root_path()) roots.push_back(own_home->parent_path());
    for (const fs::path& root : roots) {
        const auto checked = check_removable_data_root(root);
        // Stops the test on an allowed root, since reading the error in the next line needs a
        // refusal.
        ASSERT_FALSE(checked) << root;
        EXPECT_NE(checked.error().text().find("home folder"), std::string::npos) << checked.error().text();
    }
}

}  // namespace
