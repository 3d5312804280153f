#pragma once

#include <functional>

#include "foundation/error.hpp"
#include "foundation/paths.hpp"

// Committing a staged update when the daemon has stopped, and re-executing the installed
// executable. At no moment is the data root without an executable `quorvane`: the old one
// is linked (or copied) into previous/ first, and the staged one then replaces it with a
// single rename.
namespace qelt_core::update {

// Replaces the process with `<root>/quorvane run`; returns only when that fails (Io). Every
// descriptor from 3 up is marked close-on-exec first, so only standard input, output and
// error are inherited.
using Reexec = std::function<CoreError(const Root&)>;
CoreError reexec_run(const Root& root);

// Marks close-on-exec every descriptor listed in /proc/self/fd whose number is 3 or more;
// never fails (unreadable entries are passed over).
void mark_descriptors_close_on_exec();

// Keeps the installed executable as previous/quorvane (a hard link, or a copy where links are
// not possible), then renames quorvane-staged over quorvane with mode 0755. Io on failure:
// without an installed executable nothing is touched; a failure after the link leaves the
// installed executable in place.
Status swap_in_staged_binary(const Root& root);

// The commit step the daemon runs on the blocking pool at the end of its shutdown, after
// logging "committing staged update": swap_in_staged_binary, then re-execution. Returns the
// error of whichever failed (it does not return after a successful re-execution).
Status commit_staged_update(const Root& root, const Reexec& reexec = reexec_run);

// Keeps `from` as `to` without ever removing `from`: a hard link, else a copy (same mode)
// written beside `to` and renamed onto it. An existing `to` is replaced.
Status keep_copy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qelt_core::update
