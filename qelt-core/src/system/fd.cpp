/*
 * Wraps the Linux descriptor calls so that owned descriptors travel as UniqueFd and failures,
 * where reported, come back with the errno of the call. The open_for_ functions and
 * create_new_file only choose flags and go through open_fd. The read, write and flush helpers
 * borrow a bare descriptor, leave it open and repeat a call that a signal interrupted. The _at
 * variants leave the file position alone, while read_some, write_all, skip_ahead and copy_content
 * move it.
 */
#include "system/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace qelt_core::system {

// A negative fd_ means nothing is held, so a second reset closes nothing. `fd` must not be the
// descriptor already held: it would be closed and then stored as if still open.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// `mode` matters only when the flags can create a file, and the umask is taken off it.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return fail(CoreError::io(IoError::last()));
    }
}

Result<Pipe> make_pipe() {
    int ends[2];
    // pipe2 sets close-on-exec as it creates the ends; setting it in a second call would let a
    // child forked by another thread in between inherit them.
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(CoreError::io(IoError::last()));
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Result<SocketPair> make_socket_pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(CoreError::io(IoError::last()));
    return SocketPair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// May return fewer bytes than asked for before the end of the stream. An empty `buffer` also gives
// 0, so pass a non-empty one when 0 is to mean the end.
Result<std::size_t> read_some(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(CoreError::io(IoError::last()));
    }
}

Result<std::size_t> read_some_at(int fd, std::span<char> buffer, long long offset) {
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(CoreError::io(IoError::last()));
    }
}

// Each pass shrinks the buffer and moves the offset by what arrived: 10 bytes wanted at offset
// 100, with 4 read, leaves 6 wanted at 104. An empty buffer succeeds without a read.
Status read_exact_at(int fd, std::span<char> buffer, long long offset) {
    while (!buffer.empty()) {
        auto got = read_some_at(fd, buffer, offset);
        if (!got) return fail(std::move(got.error()));
        // The buffer is not empty here, so 0 means the end of the file; without this test the loop
        // would never finish.
        if (*got == 0) return fail(CoreError::io(IoError::other("failed to fill whole buffer")));
        buffer = buffer.subspan(*got);
        offset += static_cast<long long>(*got);
    }
    return {};
}

// After an error, part of `bytes` may already be written, and the caller is not told how much.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(CoreError::io(IoError::last()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

// Linux ignores the offset of pwrite on a descriptor opened with O_APPEND, so one from
// open_for_appending does not belong here.
Status write_all_at(int fd, std::string_view bytes, long long offset) {
    while (!bytes.empty()) {
        const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(CoreError::io(IoError::last()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
        offset += put;
    }
    return {};
}

Status fsync_fd(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return {};
        if (errno != EINTR) return fail(CoreError::io(IoError::last()));
    }
}

Status sync_data(int fd) {
    for (;;) {
        if (::fdatasync(fd) == 0) return {};
        if (errno != EINTR) return fail(CoreError::io(IoError::last()));
    }
}

void start_writeback(int fd, long long offset, std::size_t length) {
    // Not retried: an interrupted hint costs only a longer flush later.
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Taking the UniqueFd by value and releasing it before the close keeps its destructor from closing
// the same number again, which another thread may have been given by then.
Status close_fd(UniqueFd fd) {
    // Not retried on EINTR: Linux has released the descriptor by then.
    if (::close(fd.release()) == 0) return {};
    return fail(CoreError::io(IoError::last()));
}

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) { return open_fd(path, O_RDONLY); }

Result<UniqueFd> open_for_rewriting(const std::filesystem::path& path, std::uint64_t keep_bytes) {
    // With 0 to keep, the open itself empties the file; otherwise it must stay intact until the
    // ftruncate below.
    auto opened = open_fd(path, O_WRONLY | O_CREAT | (keep_bytes == 0 ? O_TRUNC : 0), 0666);
    if (!opened || keep_bytes == 0) return opened;
    for (;;) {
        // A file shorter than `keep_bytes` is extended with zeros: 100 bytes with 300 to keep
        // gains 200. The position stays at 0, so a caller that continues after the kept part must
        // move there first.
        if (::ftruncate(opened->get(), static_cast<off_t>(keep_bytes)) == 0) return opened;
        if (errno != EINTR) return fail(CoreError::io(IoError::last()));
    }
}

Result<UniqueFd> create_new_file(const std::filesystem::path& path, unsigned mode) {
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

Result<UniqueFd> open_for_replacing(const std::filesystem::path& path, unsigned mode) {
    return open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

Result<UniqueFd> open_for_appending(const std::filesystem::path& path, std::optional<unsigned> create_mode) {
    // O_NOFOLLOW refuses a link only as the last part of the path; links among the parent
    // directories are still followed.
    return open_fd(path, O_WRONLY | O_APPEND | O_NOFOLLOW | (create_mode ? O_CREAT : 0), create_mode.value_or(0));
}

Result<UniqueFd> open_for_updating(const std::filesystem::path& path) { return open_fd(path, O_RDWR | O_NOFOLLOW); }

Result<UniqueFile> create_unique_file(const std::string& prefix) {
    std::string name = prefix + "XXXXXX";
    // mkostemp overwrites the six X characters in place, so `name` holds the real path only after
    // this call. The file is created with mode 0600.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return fail(CoreError::io(IoError::last()));
    return UniqueFile{std::move(fd), std::move(name)};
}

Status truncate_fd(int fd, std::uint64_t length) {
    // off_t is signed, so a larger length would turn negative in the cast below; it is refused as
    // too big instead.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return fail(CoreError::io(IoError::from_errno(EFBIG)));
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
        if (errno != EINTR) return fail(CoreError::io(IoError::last()));
    }
}

Status set_fd_mode(int fd, unsigned mode) {
    if (::fchmod(fd, static_cast<mode_t>(mode)) == 0) return {};
    return fail(CoreError::io(IoError::last()));
}

// Moving past the end of a file succeeds, and a later write there leaves a gap that reads as
// zeros. A pipe or socket cannot seek and gives an error.
Status skip_ahead(int fd, std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return fail(CoreError::io(IoError::from_errno(EINVAL)));
    if (::lseek(fd, static_cast<off_t>(count), SEEK_CUR) >= 0) return {};
    return fail(CoreError::io(IoError::last()));
}

// On failure `to` keeps whatever was copied so far; cleaning up is the caller's task, as
// copy_file_replacing does.
Status copy_content(int from, int to) {
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto got = read_some(from, buffer);
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) return {};
        if (auto written = write_all(to, std::string_view(buffer.data(), *got)); !written) return written;
    }
}

Status sync_directory(const std::filesystem::path& dir) {
    // O_DIRECTORY makes the open fail when the path names something other than a directory.
    auto opened = open_fd(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
    if (!opened) return fail(std::move(opened.error()));
    if (auto synced = fsync_fd(opened->get()); !synced) return synced;
    return close_fd(std::move(*opened));
}

}  // namespace qelt_core::system
