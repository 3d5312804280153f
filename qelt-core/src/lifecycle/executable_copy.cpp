#include "lifecycle/executable_copy.hpp"

#include "foundation/paths.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

void sync_directory(const fs::path& dir) {
    // The rename is what makes the new executable the installed one; a directory that can't be
    // flushed (some file systems refuse) leaves that to the kernel's own schedule.
    [[maybe_unused]] auto synced = system::sync_directory(dir);
}

}  // namespace

fs::path pending_executable_path(const fs::path& dir) { return dir / ".quorvane.new"; }

Status install_executable_copy(const fs::path& source, const fs::path& dir) {
    if (auto copied = system::copy_file_replacing(source, binary_path_in(dir), pending_executable_path(dir), 0755);
        !copied) {
        return copied;
    }
    sync_directory(dir);
    return {};
}

}  // namespace qelt_core::lifecycle
