/*
 * Counts how often an update's new version starts and decides whether it stays or is rolled back.
 * The journal on disk is the only state carried between starts: the guard loads it once at
 * start-up, then saves, changes or removes it. If the process stays up, the countdown ticks lead
 * to confirmation, which removes the journal and so ends the counting. A rollback is recorded in
 * the journal before any executable is moved.
 */
#include "update/boot_guard.hpp"

#include <limits>

#include "foundation/log.hpp"
#include "system/files.hpp"

namespace qelt_core::update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "qelt_core::update";

bool exists_following_links(const fs::path& path) {
    return system::stat_path(path).has_value();
}

}  // namespace

std::optional<Journal> load_update_journal(const Root& root) { return load_journal_file(update_json_path(root)); }

Status save_update_journal(const Root& root, const Journal& journal) {
    return save_journal_file(update_json_path(root), journal, /*owner_only=*/true);
}

void remove_update_journal(const Root& root) { (void)system::unlink_file(update_json_path(root)); }

Status restore_previous_binary(const Root& root) {
    const fs::path installed = installed_executable_path(root);
    const fs::path staged = staged_executable_path(root);
    const fs::path previous = previous_binary_path(root);
    // The failing version stays in the data root as quorvane-staged, linked rather than
    // moved, so that quorvane keeps a name until the previous executable replaces it in one
    // rename. Without an installed executable nothing is moved.
    if (auto kept = keep_copy(installed, staged); !kept) return kept;
    return system::rename_path(previous, installed);
}

Status run_update_boot_guard(const Root& root, const Reexec& reexec) {
    auto journal = load_update_journal(root);
    if (!journal) return {};
    // Has to come before the version check: after a rollback the older version runs, so `to` no
    // longer matches, and the cleanup below would delete the journal and the failing version kept
    // as staged.
    if (journal->phase == UpdatePhase::RolledBack) return {};
    if (journal->to != kRunningVersion) {
        // Staged but never the running executable: nothing of that update is still wanted.
        remove_update_journal(root);
        (void)system::unlink_file(staged_executable_path(root));
        (void)system::unlink_file(update_pkg_path(root));
        return {};
    }
    // Saturates, because wrapping to 0 would start the count afresh.
    if (journal->attempts < std::numeric_limits<std::uint32_t>::max()) ++journal->attempts;
    // With a limit of 3, a stored count of 2 becomes 3 and is only saved; a stored 3 becomes 4 and
    // goes on to the rollback. Without a previous binary there is nothing to restore, so starts
    // just keep being counted.
    if (journal->attempts <= kBootAttemptLimit || !exists_following_links(previous_binary_path(root)))
        return save_update_journal(root, *journal);

    log::warn(kTarget, "update kept failing to boot; rolling back",
              {log::field("to", journal->to), log::field("attempts", journal->attempts)});
    journal->phase = UpdatePhase::RolledBack;
    // Saved before the swap so that the restored executable finds RolledBack and leaves at the top
    // of this function.
    if (auto saved = save_update_journal(root, *journal); !saved) return saved;
    if (auto restored = restore_previous_binary(root); !restored) return restored;
    return fail(reexec(root));
}

void confirm_update_healthy(const Root& root) {
    const auto journal = load_update_journal(root);
    // A RolledBack journal also starts the countdown, so the phase is checked here.
    if (!journal || journal->phase != UpdatePhase::Pending || journal->to != kRunningVersion) return;
    log::info(kTarget, "update confirmed healthy", {log::field("from", journal->from), log::field("to", journal->to)});
    remove_update_journal(root);
    (void)system::unlink_file(previous_binary_path(root));
}

std::uint8_t initial_update_countdown(const Root& root) {
    return load_update_journal(root) ? kConfirmationCountdown : 0;
}

void tick_update_countdown(std::uint8_t& countdown, const Root& root) {
    if (countdown == 0) return;
    // From 6, the sixth tick confirms; the zero check above keeps later ticks from confirming
    // again or wrapping the counter.
    if (--countdown == 0) confirm_update_healthy(root);
}

}  // namespace qelt_core::update
