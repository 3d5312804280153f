#include "lifecycle/executable_copy.hpp"

#include "foundation/paths.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

Status write_pending(const fs::path& source, const fs::path& pending) {
    auto in = system::open_for_reading(source);
    if (!in) return fail(std::move(in.error()));
    auto info = system::stat_fd(in->get());
    if (!info) return fail(std::move(info.error()));
    if (!info->regular) return fail(CoreError::io(IoError::other(source.string() + " is not a regular file")));
    auto out = system::open_for_replacing(pending, 0700);
    if (!out) return fail(std::move(out.error()));
    if (auto copied = system::copy_content(in->get(), out->get()); !copied) return copied;
    if (auto executable = system::set_fd_mode(out->get(), 0755); !executable) return executable;
    return system::fsync_fd(out->get());
}

void sync_directory(const fs::path& dir) {
    // The rename is what makes the new executable the installed one; a directory that can't be
    // flushed (some file systems refuse) leaves that to the kernel's own schedule.
    [[maybe_unused]] auto synced = system::sync_directory(dir);
}

}  // namespace

fs::path pending_executable_path(const fs::path& dir) { return dir / ".quorvane.new"; }

Status install_executable_copy(const fs::path& source, const fs::path& dir) {
    const fs::path pending = pending_executable_path(dir);
    Status outcome = write_pending(source, pending);
    if (outcome) outcome = system::rename_path(pending, binary_path_in(dir));
    if (!outcome) {
        [[maybe_unused]] auto removed = system::unlink_file(pending);
        return outcome;
    }
    sync_directory(dir);
    return {};
}

}  // namespace qelt_core::lifecycle
