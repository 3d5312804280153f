/*
 * Reads a file to its end in 8192-byte pieces, without asking its size first, and recognises the
 * error that means the file was absent.
 */
#include "foundation/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qelt_core {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(CoreError::io(IoError::last()));
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any data arrived; trying again loses nothing.
            if (errno == EINTR) continue;
            // Saved first because close may change errno.
            const int saved = errno;
            ::close(fd);
            return fail(CoreError::io(IoError::from_errno(saved)));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

bool is_missing_file(const CoreError& error) {
    return error.kind() == ErrorKind::Io && error.io_error().code == std::errc::no_such_file_or_directory;
}

}  // namespace qelt_core
