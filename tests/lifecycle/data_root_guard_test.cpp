#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lifecycle/data_root_guard.hpp"
#include "support/env_guard.hpp"
#include "support/file_text.hpp"

namespace {

namespace fs = std::filesystem;
using qelt_core::lifecycle::check_removable_data_root;

TEST(DataRootGuard, OnlyADataRootOfTheAgentMayBeRemoved) {
    qelt_test::SandboxHome home;
    const fs::path base = home.base();
    qelt_test::write_file(base / "with-exe/quorvane", "x");
    qelt_test::write_file(base / "with-state/state/desired.json", "{}");
    qelt_test::write_file(base / "with-session/session.json", "{}");
    qelt_test::write_file(base / "documents/thesis.odt", "years of work");
    qelt_test::write_file(home.home() / "session.json", "{}");  // even with an entry of ours in it
    fs::create_symlink(home.home(), base / "link-to-home");

    struct Case {
        fs::path root;
        bool allowed;
        const char* why;
    };
    const Case cases[] = {
        {base / "with-exe", true, ""},
        {base / "with-state", true, ""},
        {base / "with-session", true, ""},
        {base / "not-there", true, ""},
        {base / "documents", false, "it holds none of quorvane's own files"},
        {home.home(), false, "it is the home folder or a folder that holds it"},
        {home.home().string() + "/", false, "it is the home folder or a folder that holds it"},
        {base, false, "it is the home folder or a folder that holds it"},
        {base / "link-to-home", false, "it is the home folder or a folder that holds it"},
        {"/", false, "it is the file system's root"},
    };
    for (const auto& c : cases) {
        const auto checked = check_removable_data_root(c.root);
        EXPECT_EQ(static_cast<bool>(checked), c.allowed) << c.root;
        if (!checked) {
            EXPECT_TRUE(checked.error().text().starts_with("refusing to remove " + c.root.string() + ": "))
                << checked.error().text();
            EXPECT_NE(checked.error().text().find(c.why), std::string::npos) << checked.error().text();
        }
    }
}

}  // namespace
