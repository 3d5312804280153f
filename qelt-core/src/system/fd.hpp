#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>

#include "foundation/error.hpp"

// The one owner of raw file descriptors, and the read/write/fsync calls that retry when a
// signal interrupts them. Other modules hold a UniqueFd instead of a bare int.
namespace qelt_core::system {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes what is held (a failed close is not reported: the descriptor is gone either way).
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the Io error of the call on failure.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0);

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};
// A pipe whose ends are closed on exec.
Result<Pipe> make_pipe();

// Two connected Unix stream sockets, both closed on exec: one end is handed to a child as
// its standard input, which then speaks both ways on it.
struct SocketPair {
    UniqueFd ours;
    UniqueFd theirs;
};
Result<SocketPair> make_socket_pair();

// One read(2) into `buffer`: the count read, 0 at the end of the stream.
Result<std::size_t> read_some(int fd, std::span<char> buffer);
// One pread(2) at `offset`.
Result<std::size_t> read_some_at(int fd, std::span<char> buffer, long long offset);
// Fills `buffer` from `offset`; an early end of the file is the Io error "failed to fill whole buffer".
Status read_exact_at(int fd, std::span<char> buffer, long long offset);
// Writes every byte, across short writes.
Status write_all(int fd, std::string_view bytes);
// Writes every byte from `offset`.
Status write_all_at(int fd, std::string_view bytes, long long offset);
Status fsync_fd(int fd);
// fdatasync(2): the file's bytes and its length on disk, not its other metadata.
Status sync_data(int fd);
// Starts writing the file's bytes in [offset, offset + length) to disk without waiting for
// them, so that a later sync_data() finds little left to do. Only a hint: a failure to write
// them shows in the flush that follows.
void start_writeback(int fd, long long offset, std::size_t length);
// close(2) with its outcome: a delayed write error may only show here.
Status close_fd(UniqueFd fd);

// Named openers, so that callers need no open(2) flags of their own.
// For reading only.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path);
// For writing, created when missing (mode 0666 less the umask, as a program's output file)
// and cut to its first `keep_bytes` (0 empties it).
Result<UniqueFd> open_for_rewriting(const std::filesystem::path& path, std::uint64_t keep_bytes);
// A new file for writing that must not exist yet, with `mode` less the umask.
Result<UniqueFd> create_new_file(const std::filesystem::path& path, unsigned mode);
// For writing, created with `mode` (less the umask) when missing, and emptied.
Result<UniqueFd> open_for_replacing(const std::filesystem::path& path, unsigned mode);
// For appending, never through a link: created with `create_mode` (less the umask) when one
// is given and the file is missing, otherwise the file must exist.
Result<UniqueFd> open_for_appending(const std::filesystem::path& path, std::optional<unsigned> create_mode);
// For reading and writing a file that exists, never through a link.
Result<UniqueFd> open_for_updating(const std::filesystem::path& path);

// A new file for writing whose name is `prefix` and six characters that make it unique.
struct UniqueFile {
    UniqueFd fd;
    std::filesystem::path path;
};
Result<UniqueFile> create_unique_file(const std::string& prefix);

// ftruncate(2): cuts or extends the file to `length` bytes.
Status truncate_fd(int fd, std::uint64_t length);
// fchmod(2): the permission bits of the open file.
Status set_fd_mode(int fd, unsigned mode);
// Moves the file position `count` bytes on without reading them.
Status skip_ahead(int fd, std::uint64_t count);
// Copies everything from the current position of `from` to its end into `to`.
Status copy_content(int from, int to);

// Makes the entries of `dir` durable (a rename or a new file in it); "" is the working folder.
Status sync_directory(const std::filesystem::path& dir);

}  // namespace qelt_core::system
