/*
 * Checks how a staged executable becomes the installed one. The swap keeps the running file under
 * the previous name and puts the staged file in its place, and only then does the commit call the
 * re-execution. Contents, inode numbers and a watching thread show that files are moved rather
 * than copied and that the installed name does not go missing between the steps. The last tests
 * copy across file systems and really execute a script in a forked child.
 */
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/paths.hpp"
#include "support/temp_dir.hpp"
#include "update/commit.hpp"
#include "support/file_text.hpp"

namespace fs = std::filesystem;
using namespace qelt_core;
using namespace qelt_core::update;
using qelt_test::TempDir;

namespace {

// The mode is set after the file is written and closed, so the umask of the test run has no
// influence on it.
void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

// Within one file system an equal inode number means the same file under another name, where a
// copy would have a new one. If stat fails, the test is marked failed and the zeroed structure
// gives 0.
ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

}  // namespace

TEST(CommitStagedUpdate, OldExecutableGoesToPreviousAndTheStagedOneTakesItsPlace) {
    TempDir dir;
    const fs::path root = dir.path();
    write(installed_executable_path(root), "running", fs::perms(0755));
    // Staged without any execute bit, so the 0755 found after the swap must have been set by the
    // swap.
    write(staged_executable_path(root), "staged", fs::perms(0600));
    // An older file already holds the previous name; the swap has to replace it, as one earlier
    // version is kept.
    write(previous_binary_path(root), "older");
    const ino_t running = inode(installed_executable_path(root));
    const ino_t staged = inode(staged_executable_path(root));

    ASSERT_TRUE(swap_in_staged_binary(root));

    EXPECT_EQ(qelt_test::read_file(previous_binary_path(root)), "running");
    EXPECT_EQ(qelt_test::read_file(installed_executable_path(root)), "staged");
    EXPECT_FALSE(fs::exists(staged_executable_path(root)));
    EXPECT_EQ(fs::status(installed_executable_path(root)).permissions() & fs::perms::mask, fs::perms(0755));
    // Nothing was copied: the same files under their new names.
    EXPECT_EQ(inode(previous_binary_path(root)), running);
    EXPECT_EQ(inode(installed_executable_path(root)), staged);
}

TEST(CommitStagedUpdate, MissingPreviousFolderIsCreated) {
    TempDir dir;
    write(installed_executable_path(dir.path()), "running");
    write(staged_executable_path(dir.path()), "staged");
    ASSERT_TRUE(swap_in_staged_binary(dir.path()));
    EXPECT_EQ(qelt_test::read_file(previous_binary_path(dir.path())), "running");
}

// With no running file to keep, the swap stops with ENOENT, which is error 2, before it touches
// the staged file.
TEST(CommitStagedUpdate, WithoutAnInstalledExecutableNothingMoves) {
    TempDir dir;
    write(staged_executable_path(dir.path()), "staged");
    auto swapped = swap_in_staged_binary(dir.path());
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().text(), "io: No such file or directory (os error 2)");
    EXPECT_EQ(qelt_test::read_file(staged_executable_path(dir.path())), "staged");
    EXPECT_FALSE(fs::exists(installed_executable_path(dir.path())));
}

// Renaming the installed file away and then the staged one in would leave a gap between the two
// calls. The watcher looks for such a gap during 300 swaps.
TEST(CommitStagedUpdate, ThereIsAnExecutableAtEveryMoment) {
    TempDir dir;
    const fs::path root = dir.path();
    const fs::path installed = installed_executable_path(root);
    write(installed, "v0", fs::perms(0755));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<long> looks{0};
    std::thread watcher([&] {
        while (!done) {
            if (::access(installed.c_str(), X_OK) != 0) ++missing;
            ++looks;
        }
    });
    for (int i = 1; i <= 300; ++i) {
        // Written with mode 0644, so the watcher's X_OK test would also catch a file that is
        // installed before it is made executable.
        write(staged_executable_path(root), "v" + std::to_string(i));
        ASSERT_TRUE(swap_in_staged_binary(root));
    }
    // The watcher loops until this flag is set, so it must come before the join.
    done = true;
    watcher.join();
    // Without at least one look, a count of zero missing files would prove nothing.
    EXPECT_GT(looks.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(qelt_test::read_file(installed), "v300");
    // The 300th swap installs v300 and moves v299 aside.
    EXPECT_EQ(qelt_test::read_file(previous_binary_path(root)), "v299");
}

TEST(CommitStagedUpdate, CommitRunsTheReexecutionOnlyAfterASuccessfulSwap) {
    TempDir dir;
    int calls = 0;
    Reexec reexec = [&](const Root&) {
        ++calls;
        return CoreError::io_errno(ENOEXEC);
    };
    // The directory is empty, so the swap fails and the re-execution must not be called.
    auto failed_swap = commit_staged_update(dir.path(), reexec);
    ASSERT_FALSE(failed_swap);
    EXPECT_EQ(calls, 0);

    write(installed_executable_path(dir.path()), "running");
    write(staged_executable_path(dir.path()), "staged");
    auto committed = commit_staged_update(dir.path(), reexec);
    ASSERT_FALSE(committed);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(committed.error().text(), "io: Exec format error (os error 8)");
    // A failed re-execution does not undo the swap: the new program stays installed and the caller
    // gets the error.
    EXPECT_EQ(qelt_test::read_file(installed_executable_path(dir.path())), "staged");
}

// A hard link cannot cross file systems, so keep_copy has to copy the bytes and carry over the
// mode 0750. The stale 0644 file at the target must give way.
TEST(KeepCopy, CopiesWhereALinkIsImpossible) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at hand";
    TempDir dir;
    const fs::path from = fs::path("/dev/shm") / ("qelt-keep-" + std::to_string(::getpid()));
    write(from, "program bytes", fs::perms(0750));
    const fs::path to = dir.path() / "previous" / "quorvane";
    fs::create_directories(to.parent_path());
    write(to, "stale");
    ASSERT_TRUE(keep_copy(from, to));
    EXPECT_EQ(qelt_test::read_file(to), "program bytes");
    EXPECT_EQ(fs::status(to).permissions() & fs::perms::mask, fs::perms(0750));
    EXPECT_TRUE(fs::exists(from));
    fs::remove(from);
}

TEST(Reexecution, StartsTheInstalledExecutableWithRunAndOnlyStandardDescriptors) {
    TempDir dir;
    const fs::path root = dir.path();
    const fs::path report = root / "report";
    write(installed_executable_path(root),
          "#!/bin/sh\necho \"$# $*\" > '" + report.string() + "'\nls /proc/self/fd | sort -n | tr '\\n' ' ' >> '" +
              report.string() + "'\n",
          fs::perms(0755));
    // A successful re-execution replaces the whole process, so it happens in a child while the
    // test waits for it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int fd = 3; fd <= 9; ++fd) ::dup2(0, fd);  // descriptors 3 to 9 open, not close-on-exec
        // Comes back only on failure; the exit code 99 then differs from the 0 of a script that
        // ran.
        reexec_run(root);
        ::_exit(99);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    ASSERT_EQ(WEXITSTATUS(wstatus), 0);
    // One argument, "run"; ls sees 0, 1, 2 and its own directory handle only.
    EXPECT_EQ(qelt_test::read_file(report), "1 run\n0 1 2 3 ");
}

// Nothing is installed in the empty directory, so the exec fails and the call returns to the test.
TEST(Reexecution, FailureIsAnIoError) {
    TempDir dir;
    const CoreError e = [&] {
        // Marking descriptors close-on-exec is harmless for the test process itself.
        return reexec_run(dir.path());
    }();
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.text(), "io: No such file or directory (os error 2)");
}
