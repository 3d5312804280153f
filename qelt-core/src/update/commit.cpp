/*
 * Swaps a staged executable into place and restarts the process from it. The current executable
 * first gets a second name, then a rename puts the staged one under the installed name, and only
 * then does the process replace itself. Each step runs only if the one before succeeded.
 */
#include "update/commit.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "foundation/directories.hpp"
#include "system/files.hpp"
#include "system/process.hpp"

namespace qelt_core::update {
namespace fs = std::filesystem;

Status keep_copy(const fs::path& from, const fs::path& to) {
    // A hard link cannot be made over an existing name, so the old one goes first; the result is
    // ignored because `to` is often absent.
    [[maybe_unused]] auto replaced = system::unlink_file(to);
    auto linked = system::hard_link(from, to);
    if (linked) return {};
    // No such source: nothing to keep, and nothing to fall back on.
    const std::error_code why = linked.error().io_error().code;
    if (why == std::errc::no_such_file_or_directory || why == std::errc::not_a_directory) return linked;
    return system::copy_file_replacing(from, to, to.string() + ".copy.tmp");
}

void mark_descriptors_close_on_exec() { system::mark_descriptors_close_on_exec(); }

CoreError reexec_run(const Root& root) {
    system::mark_descriptors_close_on_exec();
    // Taken from the installed path, so after a swap or a rollback it starts whichever file now
    // holds that name.
    const std::string program = installed_executable_path(root).string();
    return system::replace_process(program, {program, "run"});
}

Status swap_in_staged_binary(const Root& root) {
    const fs::path installed = installed_executable_path(root);
    const fs::path staged = staged_executable_path(root);
    const fs::path previous = previous_binary_path(root);
    if (auto made = create_dir_all(previous_dir(root), 0700); !made) return fail(CoreError::io(made.error()));
    if (auto kept = keep_copy(installed, previous); !kept) return kept;
    // Executable before it takes the name, so whoever starts "quorvane" finds a runnable file.
    if (auto executable = system::set_path_mode(staged, 0755); !executable) return executable;
    return system::rename_path(staged, installed);
}

Status commit_staged_update(const Root& root, const Reexec& reexec) {
    if (auto swapped = swap_in_staged_binary(root); !swapped) return swapped;
    // Reached with a value only when the re-execution failed, hence the unconditional failure.
    return fail(reexec(root));
}

}  // namespace qelt_core::update
