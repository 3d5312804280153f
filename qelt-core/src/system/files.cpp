/*
 * Offers file operations by path, built on the descriptor helpers. The stat functions share
 * status_of, so they fill FileStatus alike. write_new_file and copy_file_replacing create their
 * file owner-only, set the final mode, flush the content and remove the file if a step fails.
 * Neither flushes the parent directory; a caller that needs the new entry itself to be durable
 * follows with sync_directory.
 */
#include "system/files.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "system/fd.hpp"

namespace qelt_core::system {
namespace fs = std::filesystem;

Status unlink_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return {};
    return fail(CoreError::io(IoError::last()));
}

Status unlink_if_present(const fs::path& path) {
    // ENOENT also covers a missing parent directory, so that counts as success too.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail(CoreError::io(IoError::last()));
}

// An existing file at `to` is replaced in one step, so others see the old file or the new one.
// Both paths must be on the same filesystem.
Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return fail(CoreError::io(IoError::last()));
}

namespace {

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    // Seen only through lstat_path for a path, since stat follows links to their target.
    if (S_ISLNK(mode)) return FileType::symlink;
    if (S_ISCHR(mode)) return FileType::character_device;
    if (S_ISBLK(mode)) return FileType::block_device;
    if (S_ISFIFO(mode)) return FileType::fifo;
    if (S_ISSOCK(mode)) return FileType::socket;
    return FileType::other;
}

FileStatus status_of(const struct stat& st) {
    // Keeps the permission, setuid, setgid and sticky bits and drops the type bits: 0100644
    // becomes 0644.
    return FileStatus{.mode = static_cast<unsigned>(st.st_mode & 07777),
                      .uid = static_cast<unsigned>(st.st_uid),
                      .gid = static_cast<unsigned>(st.st_gid),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .regular = S_ISREG(st.st_mode),
                      .directory = S_ISDIR(st.st_mode),
                      .modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      .modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                      .type = type_of(st.st_mode),
                      .device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::string_view file_type_text(FileType type) {
    switch (type) {
        case FileType::regular: return "a regular file";
        case FileType::directory: return "a directory";
        case FileType::symlink: return "a symbolic link";
        case FileType::character_device:
        case FileType::block_device: return "a device";
        case FileType::fifo: return "a FIFO";
        case FileType::socket: return "a socket";
        case FileType::other: break;
    }
    return "a special file";
}

// Each step runs only if the one before succeeded, so the returned error is the first one met.
Status write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    // create_new_file refuses an existing entry, a dangling link included (O_EXCL).
    auto fd = create_new_file(path, 0600);
    if (!fd) return fail(std::move(fd.error()));
    // Set on the open file because fchmod ignores the umask, so the file gets exactly `mode`.
    Status written = set_fd_mode(fd->get(), mode);
    if (written) written = write_all(fd->get(), bytes);
    if (written) written = fsync_fd(fd->get());
    if (written) written = close_fd(std::move(*fd));
    // A failed create returned earlier, so this removes only a file made here and not one that
    // already stood at `path`.
    if (!written) ::unlink(path.c_str());
    return written;
}

// Follows links. Any failure gives nullopt, a denied lookup as well as a missing file, so nullopt
// does not prove absence.
std::optional<FileStatus> stat_path(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return status_of(st);
}

// Describes a link itself, so a dangling link still gives a result.
std::optional<FileStatus> lstat_path(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return status_of(st);
}

Result<FileStatus> stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(CoreError::io(IoError::last()));
    return status_of(st);
}

Status set_path_mode(const fs::path& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    return fail(CoreError::io(IoError::last()));
}

// Fails when `to` already exists, unlike rename_path.
Status hard_link(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    return fail(CoreError::io(IoError::last()));
}

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
    struct statvfs info {};
    std::error_code ec;
    fs::path probe = fs::weakly_canonical(path, ec);
    if (ec) probe = path;
    if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. Widening first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// `temporary` must be on the filesystem of `to` for the rename, and no two copies may use the same
// one at once, since each starts by deleting it.
Status copy_file_replacing(const fs::path& from, const fs::path& to, const fs::path& temporary,
                           std::optional<unsigned> mode) {
    auto in = open_for_reading(from);
    if (!in) return fail(std::move(in.error()));
    // Asks the open descriptor, not the path, so the type and mode belong to the very file being
    // copied.
    auto info = stat_fd(in->get());
    if (!info) return fail(std::move(info.error()));
    if (!info->regular) return fail(CoreError::io(IoError::other(from.string() + " is not a regular file")));
    // A leftover from an interrupted copy would make the exclusive create below fail. The result
    // is ignored because there is usually nothing to remove.
    [[maybe_unused]] auto stale = unlink_file(temporary);
    // Owner-only while it is written; the final mode once the content is whole.
    auto out = create_new_file(temporary, 0600);
    if (!out) return fail(std::move(out.error()));
    Status copied = copy_content(in->get(), out->get());
    if (copied) copied = set_fd_mode(out->get(), mode.value_or(info->mode));
    // Flushed before the rename, so that after a crash `to` does not name a file whose content
    // never reached the disk.
    if (copied) copied = fsync_fd(out->get());
    out->reset();
    if (copied) copied = rename_path(temporary, to);
    // A failure up to and including the rename leaves `to` as it was; only the temporary file
    // goes.
    if (!copied) [[maybe_unused]] auto removed = unlink_file(temporary);
    return copied;
}

}  // namespace qelt_core::system
