#include "lifecycle/executable_copy.hpp"

#include <array>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/paths.hpp"
#include "system/fd.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

Status errno_failure() { return fail(CoreError::io(IoError::last())); }

Status copy_content(int from, int to) {
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto got = system::read_some(from, buffer);
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) return {};
        if (auto written = system::write_all(to, std::string_view(buffer.data(), *got)); !written) return written;
    }
}

Status write_pending(const fs::path& source, const fs::path& pending) {
    auto in = system::open_fd(source, O_RDONLY);
    if (!in) return fail(std::move(in.error()));
    struct stat info {};
    if (::fstat(in->get(), &info) != 0) return errno_failure();
    if (!S_ISREG(info.st_mode))
        return fail(CoreError::io(IoError::other(source.string() + " is not a regular file")));
    auto out = system::open_fd(pending, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    if (!out) return fail(std::move(out.error()));
    if (auto copied = copy_content(in->get(), out->get()); !copied) return copied;
    if (::fchmod(out->get(), 0755) != 0) return errno_failure();
    return system::fsync_fd(out->get());
}

void sync_directory(const fs::path& dir) {
    // The rename is what makes the new executable the installed one; a directory that can't be
    // flushed (some file systems refuse) leaves that to the kernel's own schedule.
    if (auto fd = system::open_fd(dir, O_RDONLY | O_DIRECTORY)) [[maybe_unused]] auto synced = system::fsync_fd(fd->get());
}

}  // namespace

fs::path pending_executable_path(const fs::path& dir) { return dir / ".quorvane.new"; }

Status install_executable_copy(const fs::path& source, const fs::path& dir) {
    const fs::path pending = pending_executable_path(dir);
    Status outcome = write_pending(source, pending);
    if (outcome && ::rename(pending.c_str(), binary_path_in(dir).c_str()) != 0) outcome = errno_failure();
    if (!outcome) {
        ::unlink(pending.c_str());
        return outcome;
    }
    sync_directory(dir);
    return {};
}

}  // namespace qelt_core::lifecycle
