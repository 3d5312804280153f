#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/error.hpp"

// The file-system calls whose exact POSIX meaning matters (unlink never follows a link and
// refuses a directory; rename replaces atomically; stat follows links), so that the rest of
// the library neither includes the system headers nor reads errno.
namespace qelt_core::system {

// unlink(2); the Io error of the call on failure.
Status unlink_file(const std::filesystem::path& path);
// unlink(2) where a file that is already gone counts as removed.
Status unlink_if_present(const std::filesystem::path& path);
// rename(2).
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

enum class FileType { regular, directory, symlink, character_device, block_device, fifo, socket, other };

struct FileStatus {
    unsigned mode = 0;  // permission bits with set-id and sticky bits (07777)
    unsigned uid = 0;
    unsigned gid = 0;
    std::uint64_t size = 0;
    bool regular = false;
    bool directory = false;
    std::int64_t modified_seconds = 0;  // the last change of the content, since the epoch
    std::uint32_t modified_nanoseconds = 0;
    FileType type = FileType::other;
    // Which file this is: a path renamed onto or recreated gets another pair.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// "a regular file", "a directory", "a symbolic link", "a device", "a FIFO", "a socket", or
// "a special file": what a message says stands at a path.
std::string_view file_type_text(FileType type);
// stat(2), following links; none when the path cannot be reached.
std::optional<FileStatus> stat_path(const std::filesystem::path& path);
// lstat(2): a link itself, not what it points to; none when the path cannot be reached.
std::optional<FileStatus> lstat_path(const std::filesystem::path& path);
// fstat(2) of an open file.
Result<FileStatus> stat_fd(int fd);

// chmod(2), following links.
Status set_path_mode(const std::filesystem::path& path, unsigned mode);
// link(2): a second name `to` for the file `from`.
Status hard_link(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the content of regular file `from` into `temporary` (a stale one is replaced),
// gives it `mode` (`from`'s own when none is given) once it is whole, flushes it and renames it
// to `to`: a reader of `to` finds the old file or all of the new one, never a part. On any
// failure the temporary is removed and `to` is left as it was.
Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                           const std::filesystem::path& temporary, std::optional<unsigned> mode = std::nullopt);

// Creates `path` as a new regular file (never over an existing entry, never through a link) with
// exactly `mode`, writes `bytes` and flushes them. An existing entry fails with EEXIST; a file
// that could not be written whole is removed again.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// The bytes that an unprivileged user may still write on the file system holding `path`
// (the nearest existing ancestor when `path` itself is missing); none when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

}  // namespace qelt_core::system
