#include "foundation/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/directories.hpp"
#include "foundation/settings.hpp"

namespace qelt_core {
namespace fs = std::filesystem;
namespace {

// One counter for the process, so that concurrent writers never pick the same name.
std::atomic<std::uint64_t> temporary_counter{0};

constexpr int kNameRetries = 16;

using IoResult = std::expected<void, IoError>;

// The writer of a temporary name "<name>.<pid>-<start>.<counter>.tmp": its process id and
// that process's start time. Names of older writers, "<name>.<pid>.<counter>.tmp", carry no
// start time.
struct TemporaryOwner {
    pid_t pid = 0;
    std::optional<std::uint64_t> start;
};

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<TemporaryOwner> temporary_owner(std::string_view name) {
    if (!name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    const auto counter_dot = name.rfind('.');
    if (counter_dot == std::string_view::npos || !decimal(name.substr(counter_dot + 1))) return std::nullopt;
    name = name.substr(0, counter_dot);
    const auto owner_dot = name.rfind('.');
    if (owner_dot == std::string_view::npos || owner_dot == 0) return std::nullopt;
    std::string_view owner = name.substr(owner_dot + 1);
    TemporaryOwner found;
    if (const auto dash = owner.find('-'); dash != std::string_view::npos) {
        found.start = decimal(owner.substr(dash + 1));
        if (!found.start) return std::nullopt;
        owner = owner.substr(0, dash);
    }
    const auto pid = decimal(owner);
    if (!pid || *pid == 0 || *pid > std::uint64_t(std::numeric_limits<pid_t>::max())) return std::nullopt;
    found.pid = static_cast<pid_t>(*pid);
    return found;
}

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat):
// together with the pid it names one process, also where pids repeat (the agent as process 1
// of a container starts as pid 1 every time).
std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    const std::string path = fmt::format("/proc/{}/stat", pid);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    // The command name in parentheses may hold blanks and parentheses of its own.
    const auto name_end = text.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(name_end + 1);
    for (int field = 3; field <= 22; ++field) {
        const auto begin = text.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        text.remove_prefix(begin);
        const auto end = std::min(text.find(' '), text.size());
        if (field == 22) return decimal(text.substr(0, end));
        text.remove_prefix(end);
    }
    return std::nullopt;
}

// Read once: a process's start time does not change.
std::uint64_t own_start_ticks() {
    static const std::uint64_t ticks = process_start_ticks(::getpid()).value_or(0);
    return ticks;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A temporary is still being written only by the very process that named it: a name of this
// pid from an earlier start (or from an older writer, which put no start time in) is stale.
bool writer_is_gone(const TemporaryOwner& owner) {
    if (owner.pid == ::getpid()) return owner.start != own_start_ticks();
    if (!process_exists(owner.pid)) return true;
    if (!owner.start) return false;
    const auto start = process_start_ticks(owner.pid);
    return start && *start != *owner.start;
}

IoResult fail_errno(int err) { return std::unexpected(IoError::from_errno(err)); }

IoResult write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (written == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

IoResult sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail_errno(errno);
    }
    return {};
}

bool is_unsupported(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

// Some file systems cannot flush a directory; the rename has happened by then anyway.
IoResult sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return is_unsupported(errno) ? IoResult{} : fail_errno(errno);
    IoResult synced = sync_fd(fd);
    ::close(fd);
    if (!synced && synced.error().code.category() == std::generic_category() &&
        is_unsupported(synced.error().code.value()))
        return {};
    return synced;
}

struct Created {
    fs::path path;
    int fd;
};

std::expected<Created, IoError> create_temporary(const fs::path& target, mode_t mode) {
    const std::string file_name = target.filename().string();
    const auto pid = ::getpid();
    const auto start = own_start_ticks();
    for (int retries = 0;; ++retries) {
        const auto counter = temporary_counter.fetch_add(1, std::memory_order_relaxed);
        fs::path temporary = target;
        temporary.replace_filename(fmt::format("{}.{}-{}.{}.tmp", file_name, pid, start, counter));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return Created{std::move(temporary), fd};
        const int err = errno;
        if (err == EEXIST && retries < kNameRetries) continue;
        return std::unexpected(IoError::from_errno(err));
    }
}

}  // namespace

std::expected<void, IoError> write_file_atomic(const fs::path& target, std::string_view bytes,
                                               AtomicWriteFlags flags) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        if (auto made = create_dir_all(parent, 0700); !made) return made;
    }

    auto created = create_temporary(target, flags.owner_only || flags.mode ? 0600 : 0666);
    if (!created) return std::unexpected(created.error());

    IoResult outcome{};
    if (flags.owner && ::fchown(created->fd, flags.owner->first, flags.owner->second) != 0) outcome = fail_errno(errno);
    // An owner-only file is 0600 exactly, whatever the umask.
    const std::optional<unsigned> exact_mode = flags.mode ? flags.mode : flags.owner_only ? std::optional<unsigned>(0600) : std::nullopt;
    if (outcome && exact_mode && ::fchmod(created->fd, static_cast<mode_t>(*exact_mode)) != 0) outcome = fail_errno(errno);
    if (outcome) outcome = write_all(created->fd, bytes);
    if (outcome && flags.durable) outcome = sync_fd(created->fd);
    ::close(created->fd);  // the data is written (and flushed when asked); a close error adds nothing
    if (outcome && ::rename(created->path.c_str(), target.c_str()) != 0) outcome = fail_errno(errno);
    if (!outcome) {
        ::unlink(created->path.c_str());
        return outcome;
    }
    if (flags.durable && !parent.empty()) return sync_directory(parent);
    return {};
}

std::vector<fs::path> remove_stale_temporaries(const fs::path& dir) {
    std::vector<fs::path> removed;
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
    if (!stream) return removed;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        const auto owner = temporary_owner(name);
        if (!owner || !writer_is_gone(*owner)) continue;
        const fs::path path = dir / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

namespace detail {
std::uint64_t next_temporary_counter() { return temporary_counter.load(); }
std::optional<std::uint64_t> start_ticks_of(long pid) { return process_start_ticks(static_cast<pid_t>(pid)); }
}  // namespace detail

Status save_file_atomic(const fs::path& target, std::string_view bytes, AtomicWriteFlags flags) {
    if (auto written = write_file_atomic(target, bytes, flags); !written) return fail(CoreError::io(written.error()));
    return {};
}

fs::path corrupt_copy_path(const fs::path& file, std::uint64_t unix_seconds) {
    fs::path copy = file;
    copy.replace_filename(fmt::format("{}.corrupt-{}", file.filename().string(), unix_seconds));
    return copy;
}

Result<fs::path> keep_corrupt_copy(const fs::path& file) { return keep_corrupt_copy(file, unix_time_now()); }

Result<fs::path> keep_corrupt_copy(const fs::path& file, std::uint64_t unix_seconds) {
    const fs::path base = corrupt_copy_path(file, unix_seconds);
    for (unsigned attempt = 0;; ++attempt) {
        fs::path copy = attempt == 0 ? base : fs::path(fmt::format("{}.{}", base.string(), attempt));
        // link() refuses an existing name, which a plain rename would silently replace.
        if (::link(file.c_str(), copy.c_str()) == 0) {
            if (::unlink(file.c_str()) != 0) return fail(CoreError::io(IoError::last()));
            return copy;
        }
        const int err = errno;
        if (err == EEXIST) continue;
        if (err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK) {
            // A file system without hard links: check for a clash first, then rename.
            struct stat st {};
            if (::lstat(copy.c_str(), &st) == 0) continue;
            if (::rename(file.c_str(), copy.c_str()) != 0) return fail(CoreError::io(IoError::last()));
            return copy;
        }
        return fail(CoreError::io(IoError::from_errno(err)));
    }
}

}  // namespace qelt_core
