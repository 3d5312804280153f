/*
 * Checks that a copy goes to a temporary file and takes over the target's name only once it is
 * complete. One test covers success, including the resulting mode, and the other makes the copy
 * fail at different stages. Both look at the target and at the temporary afterwards, since neither
 * a damaged target nor a leftover may remain.
 */
#include "system/files.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qelt_core::system;

unsigned mode_of(const fs::path& path) { return stat_path(path).value().mode; }

TEST(CopyFileReplacing, ReplacesTheTargetWholeWithTheSourcesModeOrTheOneGiven) {
    qelt_test::TempDir dir;
    const fs::path from = dir.path() / "from", to = dir.path() / "to", temporary = dir.path() / "to.tmp";
    qelt_test::write_file(from, "new content");
    ::chmod(from.c_str(), 0750);
    // The old text is longer than the new one, so writing over it without cutting would leave a
    // visible tail.
    qelt_test::write_file(to, "old content that was longer");
    // A temporary left by an earlier run must not stop the copy or mix into its result.
    qelt_test::write_file(temporary, "stale half-copy");

    ASSERT_TRUE(copy_file_replacing(from, to, temporary));
    EXPECT_EQ(qelt_test::read_file(to), "new content");
    EXPECT_EQ(mode_of(to), 0750u);
    EXPECT_FALSE(fs::exists(temporary));

    // The source still has mode 0750, so 0755 can only come from the argument.
    ASSERT_TRUE(copy_file_replacing(from, to, temporary, 0755));
    EXPECT_EQ(mode_of(to), 0755u);
}

TEST(CopyFileReplacing, AFailureLeavesTheTargetAsItWasAndNoTemporary) {
    qelt_test::TempDir dir;
    const fs::path to = dir.path() / "to", temporary = dir.path() / "to.tmp";
    qelt_test::write_file(to, "kept");
    fs::create_directory(dir.path() / "a directory");
    // A missing source fails on opening, while a directory can be opened for reading but fails
    // once its bytes are read.
    for (const fs::path& from : {dir.path() / "missing", dir.path() / "a directory"}) {
        EXPECT_FALSE(copy_file_replacing(from, to, temporary)) << from;
        EXPECT_EQ(qelt_test::read_file(to), "kept") << from;
        EXPECT_FALSE(fs::exists(temporary)) << from;
    }
    // The rename fails: the target's name is taken by a directory that is not empty.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "inside");
    qelt_test::write_file(dir.path() / "from", "x");
    EXPECT_FALSE(copy_file_replacing(dir.path() / "from", blocked, temporary));
    EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
