#include "update/commit.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/directories.hpp"

extern char** environ;

namespace qelt_core::update {
namespace fs = std::filesystem;
namespace {

Status io_fail(int err) { return fail(CoreError::io_errno(err)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

Status copy_file_contents(int in, int out) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_fail(errno);
        }
        if (got == 0) return {};
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return io_fail(errno);
            }
            done += put;
        }
    }
}

Status copy_beside(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return io_fail(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return io_fail(errno);
    const fs::path temporary = to.string() + ".copy.tmp";
    ::unlink(temporary.c_str());
    Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) return io_fail(errno);
    auto copied = copy_file_contents(in.get(), out.get());
    if (copied && ::fchmod(out.get(), st.st_mode & 07777) != 0) copied = io_fail(errno);
    if (copied && ::fsync(out.get()) != 0) copied = io_fail(errno);
    ::close(out.release());
    if (copied && ::rename(temporary.c_str(), to.c_str()) != 0) copied = io_fail(errno);
    if (!copied) ::unlink(temporary.c_str());
    return copied;
}

}  // namespace

Status keep_copy(const fs::path& from, const fs::path& to) {
    ::unlink(to.c_str());
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    // No such source: nothing to keep, and nothing to fall back on.
    if (err == ENOENT || err == ENOTDIR) return io_fail(err);
    return copy_beside(from, to);
}

void mark_descriptors_close_on_exec() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    std::vector<int> descriptors;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        std::int32_t fd = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc() || end != name.data() + name.size() || fd < 3 || fd == own) continue;
        descriptors.push_back(fd);
    }
    ::closedir(dir);
    for (const int fd : descriptors) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

CoreError reexec_run(const Root& root) {
    mark_descriptors_close_on_exec();
    const std::string program = installed_executable_path(root).string();
    std::string run = "run";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), run.data(), nullptr};
    ::execve(program.c_str(), argv.data(), environ);
    return CoreError::io_errno(errno);
}

Status swap_in_staged_binary(const Root& root) {
    const fs::path installed = installed_executable_path(root);
    const fs::path staged = staged_executable_path(root);
    const fs::path previous = previous_binary_path(root);
    if (auto made = create_dir_all(previous_dir(root)); !made) return fail(CoreError::io(made.error()));
    if (auto kept = keep_copy(installed, previous); !kept) return kept;
    // Executable before it takes the name, so whoever starts "quorvane" finds a runnable file.
    if (::chmod(staged.c_str(), 0755) != 0) return io_fail(errno);
    if (::rename(staged.c_str(), installed.c_str()) != 0) return io_fail(errno);
    return {};
}

Status commit_staged_update(const Root& root, const Reexec& reexec) {
    if (auto swapped = swap_in_staged_binary(root); !swapped) return swapped;
    return fail(reexec(root));
}

}  // namespace qelt_core::update
