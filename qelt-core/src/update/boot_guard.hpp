#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/paths.hpp"
#include "update/commit.hpp"
#include "update/journal.hpp"

// The update journal's life across restarts: every start of a freshly installed version is
// counted, the fourth counted start rolls back to previous/quorvane, a journal left by an
// update that never took effect is cleaned up, and a version that ran for a while is
// confirmed. Log target "qelt_core::update".
namespace qelt_core::update {

inline constexpr std::string_view kRunningVersion = QELT_VERSION;
inline constexpr std::uint32_t kBootAttemptLimit = 3;          // rollback when the count exceeds it
inline constexpr std::uint8_t kConfirmationCountdown = 6;      // housekeeping ticks

// state/update.json: none when missing, unreadable or not a journal.
std::optional<Journal> load_update_journal(const Root& root);
// Written durably and owner-only through the atomic writer.
Status save_update_journal(const Root& root, const Journal& journal);
// Deletes state/update.json, ignoring every failure.
void remove_update_journal(const Root& root);

// Run once at start-up, after the data root's directories exist and before the running
// marker is written. On rollback it re-executes the restored executable and returns only
// that failure; every other path returns success or the failed save. The daemon logs a
// failure as WARN "update boot guard failed" and goes on.
Status run_update_boot_guard(const Root& root, const Reexec& reexec = reexec_run);

// Ends the probation of a pending update of the running version: logs "update confirmed
// healthy" (fields from, to), removes the journal and previous/quorvane. Anything else is
// left alone; never fails.
void confirm_update_healthy(const Root& root);

// Puts previous/quorvane back as quorvane and keeps the failing version as quorvane-staged,
// without a moment in which quorvane is missing. Io on failure.
Status restore_previous_binary(const Root& root);

// The main loop's confirmation countdown: kConfirmationCountdown when a journal can be loaded
// after start-up (whatever its phase), else 0. Each housekeeping tick after the status refresh
// calls tick_update_countdown, which confirms when the count reaches 0.
std::uint8_t initial_update_countdown(const Root& root);
void tick_update_countdown(std::uint8_t& countdown, const Root& root);

}  // namespace qelt_core::update
