/*
 * Runs the boot guard, the confirmation countdown and the restore step against a store in a
 * temporary directory. The journal on disk is the state they share: the guard raises its attempts
 * count at each pending start, and on the fourth it puts the previous executable back and
 * re-executes. A program that keeps running confirms the update through housekeeping ticks, which
 * removes the journal. The running program counts as version 2.0.0 here, so a journal to 2.0.0 is
 * its own and one to 2.1.0 belongs to another version.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/boot_guard.hpp"
#include "support/file_text.hpp"

namespace fs = std::filesystem;
using namespace qelt_core;
using namespace qelt_core::update;
using qelt_test::LogCapture;
using qelt_test::TempDir;

namespace {

// The temporary stream closes at the end of its statement, so the text is on disk when the caller
// goes on to run the guard.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct BootGuard : testing::Test {
    TempDir dir;
    // Members initialise in the order they are declared, so dir has to stay above root.
    fs::path root = dir.path();
    int reexecs = 0;
    // A Reexec has only an error to return, because a successful exec does not come back. The
    // guard hands this error on, and the distinct text lets a test recognise it.
    Reexec fake_reexec = [this](const Root& r) {
        EXPECT_EQ(r, root);
        ++reexecs;
        return CoreError::message("replaced by the restored executable");
    };

    // A failed assertion here makes gtest leave out the test body, so no test runs on a half-made
    // store.
    void SetUp() override { ASSERT_TRUE(ensure_store_dirs(root)); }

    // The target version and the phase decide what the guard does. An ASSERT in this helper only
    // leaves the helper; the calling test goes on with the failure recorded.
    void journal(std::string to, UpdatePhase phase, std::uint32_t attempts) {
        ASSERT_TRUE(save_update_journal(root, Journal{"1.9.0", std::move(to), phase, attempts}));
    }
    // The two texts differ so that a test can tell which program ended up under which name.
    void executables(bool with_previous) {
        write(installed_executable_path(root), "new version");
        if (with_previous) write(previous_binary_path(root), "old version");
    }
};

}  // namespace

TEST_F(BootGuard, WithoutAJournalNothingHappens) {
    EXPECT_TRUE(run_update_boot_guard(root, fake_reexec));
    EXPECT_FALSE(fs::exists(update_json_path(root)));
    // Zero means there is nothing to confirm, so the ticks have no work.
    EXPECT_EQ(initial_update_countdown(root), 0);
    EXPECT_EQ(reexecs, 0);
}

// Starts 1 to 3 succeed and store attempts 1, 2 and 3. The fourth raises the count to 4, rolls
// back and returns the error of the re-execution instead of success.
TEST_F(BootGuard, CountsStartsAndRollsBackOnTheFourth) {
    executables(true);
    journal("2.0.0", UpdatePhase::Pending, 0);
    for (std::uint32_t start = 1; start <= 3; ++start) {
        ASSERT_TRUE(run_update_boot_guard(root, fake_reexec));
        EXPECT_EQ(load_update_journal(root), (Journal{"1.9.0", "2.0.0", UpdatePhase::Pending, start}));
    }
    EXPECT_EQ(reexecs, 0);

    LogCapture capture;
    auto fourth = run_update_boot_guard(root, fake_reexec);
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().text(), "replaced by the restored executable");
    EXPECT_EQ(reexecs, 1);
    EXPECT_EQ(load_update_journal(root), (Journal{"1.9.0", "2.0.0", UpdatePhase::RolledBack, 4}));
    EXPECT_EQ(qelt_test::read_file(installed_executable_path(root)), "old version");
    // The failing program moves to the staged name, so the restore loses neither of the two files.
    EXPECT_EQ(qelt_test::read_file(staged_executable_path(root)), "new version");
    EXPECT_FALSE(fs::exists(previous_binary_path(root)));  // moved back, not copied
    const auto warned = capture.with_message("update kept failing to boot; rolling back", "qelt_core::update");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("to"), "2.0.0");
    EXPECT_EQ(warned[0].field("attempts"), "4");

    // Rolled back: later starts leave the journal as it is.
    const std::string stored = qelt_test::read_file(update_json_path(root));
    EXPECT_TRUE(run_update_boot_guard(root, fake_reexec));
    EXPECT_EQ(qelt_test::read_file(update_json_path(root)), stored);
    EXPECT_EQ(reexecs, 1);
}

// From 3 attempts the next start would roll back, but there is no older program to return to. The
// guard stores 4, then 5, keeps the phase pending and lets the program start.
TEST_F(BootGuard, WithoutAPreviousExecutableTheCountKeepsRising) {
    executables(false);
    journal("2.0.0", UpdatePhase::Pending, 3);
    ASSERT_TRUE(run_update_boot_guard(root, fake_reexec));
    EXPECT_EQ(load_update_journal(root)->attempts, 4u);
    ASSERT_TRUE(run_update_boot_guard(root, fake_reexec));
    EXPECT_EQ(load_update_journal(root)->attempts, 5u);
    EXPECT_EQ(load_update_journal(root)->phase, UpdatePhase::Pending);
    EXPECT_EQ(reexecs, 0);
    EXPECT_EQ(qelt_test::read_file(installed_executable_path(root)), "new version");
}

// A pending journal whose target is not the running version is dropped together with the staged
// executable and the package, and the start still succeeds.
TEST_F(BootGuard, JournalOfAnotherVersionIsCleanedUpWithItsLeftovers) {
    journal("2.1.0", UpdatePhase::Pending, 0);
    write(staged_executable_path(root), "staged");
    write(update_pkg_path(root), "package");
    ASSERT_TRUE(run_update_boot_guard(root, fake_reexec));
    EXPECT_FALSE(fs::exists(update_json_path(root)));
    EXPECT_FALSE(fs::exists(staged_executable_path(root)));
    EXPECT_FALSE(fs::exists(update_pkg_path(root)));
    // Missing leftovers are no error.
    journal("2.1.0", UpdatePhase::Pending, 2);
    EXPECT_TRUE(run_update_boot_guard(root, fake_reexec));
    EXPECT_FALSE(fs::exists(update_json_path(root)));
}

// The 2.1.0 round shows that the phase outranks the version: a pending journal to 2.1.0 would be
// deleted, a rolled back one keeps its exact bytes.
TEST_F(BootGuard, RolledBackJournalIsLeftAloneByGuardAndConfirmation) {
    for (const char* to : {"2.0.0", "2.1.0"}) {
        journal(to, UpdatePhase::RolledBack, 4);
        const std::string stored = qelt_test::read_file(update_json_path(root));
        EXPECT_TRUE(run_update_boot_guard(root, fake_reexec));
        confirm_update_healthy(root);
        EXPECT_EQ(qelt_test::read_file(update_json_path(root)), stored) << to;
    }
}

// Bytes that do not parse must not be mistaken for another version's journal, which the guard
// would delete.
TEST_F(BootGuard, UnreadableJournalCountsAsNoneAndStays) {
    write(update_json_path(root), "{not json");
    EXPECT_FALSE(load_update_journal(root));
    EXPECT_TRUE(run_update_boot_guard(root, fake_reexec));
    confirm_update_healthy(root);
    EXPECT_EQ(initial_update_countdown(root), 0);
    EXPECT_EQ(qelt_test::read_file(update_json_path(root)), "{not json");
}

TEST_F(BootGuard, JournalIsOwnerOnly) {
    journal("2.0.0", UpdatePhase::Pending, 0);
    struct stat st {};
    ASSERT_EQ(::stat(update_json_path(root).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The caller owns the countdown and passes it by reference. Five ticks leave the journal in place;
// the sixth brings the count to 0 and confirms.
TEST_F(BootGuard, SixthHousekeepingTickConfirmsThePendingUpdate) {
    executables(true);
    journal("2.0.0", UpdatePhase::Pending, 1);
    std::uint8_t countdown = initial_update_countdown(root);
    ASSERT_EQ(countdown, kConfirmationCountdown);
    LogCapture capture;
    for (int tick = 1; tick <= 5; ++tick) tick_update_countdown(countdown, root);
    EXPECT_TRUE(fs::exists(update_json_path(root)));
    EXPECT_TRUE(capture.with_message("update confirmed healthy").empty());

    tick_update_countdown(countdown, root);
    EXPECT_EQ(countdown, 0);
    EXPECT_FALSE(fs::exists(update_json_path(root)));
    // Confirmation also removes the older program, so from here on there is nothing to roll back
    // to.
    EXPECT_FALSE(fs::exists(previous_binary_path(root)));
    const auto confirmed = capture.with_message("update confirmed healthy", "qelt_core::update");
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].field("from"), "1.9.0");
    EXPECT_EQ(confirmed[0].field("to"), "2.0.0");

    // Later ticks do nothing, even when a new journal appears.
    journal("2.0.0", UpdatePhase::Pending, 0);
    // Zero has to mean finished: the counter is an unsigned byte, and subtracting once more would
    // wrap it to 255.
    tick_update_countdown(countdown, root);
    EXPECT_TRUE(fs::exists(update_json_path(root)));
}

// Confirmation leaves another version's journal alone; deleting that one is the guard's part at
// start.
TEST_F(BootGuard, ConfirmationIgnoresAJournalOfAnotherVersion) {
    journal("2.1.0", UpdatePhase::Pending, 1);
    confirm_update_healthy(root);
    EXPECT_TRUE(fs::exists(update_json_path(root)));
}

// The previous executable is the only program left here, so a failed restore must leave it under
// its own name.
TEST_F(BootGuard, RestoreWithoutAnInstalledExecutableMovesNothing) {
    write(previous_binary_path(root), "old version");
    auto restored = restore_previous_binary(root);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind(), ErrorKind::Io);
    EXPECT_EQ(qelt_test::read_file(previous_binary_path(root)), "old version");
}
