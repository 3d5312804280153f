#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the agent asks the kernel about a process group it started earlier, perhaps in a run
// that has since been killed: whether it still has members, when its leader started, which
// boot it belongs to, and signals to all of it.
namespace qelt_core::system {

// The kernel's identity of this boot (/proc/sys/kernel/random/boot_id); empty when unreadable.
std::string boot_id();

// The start time of a live process in clock ticks since boot (field 22 of /proc/<pid>/stat);
// none when there is no such process. With the boot id it names one process for good, where
// a bare id may be reused.
std::optional<std::uint64_t> process_start_ticks(int pid);

// The process exists and has not exited (a zombie has).
bool process_running(int pid);

// Some process of the group still exists (a zombie leader counts until it is reaped).
bool group_has_members(int pgid);

// Sends `signo` to every member of the group; false when none could be signalled.
bool signal_group(int pgid, int signo);

}  // namespace qelt_core::system
