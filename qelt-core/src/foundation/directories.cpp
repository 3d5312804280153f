#include "foundation/directories.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace qelt_core {
namespace {

bool names_directory(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir(2) takes the umask off the mode; a folder made here gets the mode asked for exactly.
bool make_dir_exact(const std::filesystem::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) != 0) return false;
    if (::chmod(dir.c_str(), mode) == 0) return true;
    const int err = errno;
    ::rmdir(dir.c_str());
    errno = err;
    return false;
}

}  // namespace

std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    if (make_dir_exact(dir, mode)) return {};
    int err = errno;
    if (err == EEXIST) {
        if (names_directory(dir)) return {};
        return std::unexpected(IoError::from_errno(EEXIST));
    }
    if (err != ENOENT) return std::unexpected(IoError::from_errno(err));
    const auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::unexpected(IoError::from_errno(err));
    if (auto made = create_dir_all(parent, mode); !made) return made;
    if (make_dir_exact(dir, mode)) return {};
    err = errno;
    // Another process may have created it between the two calls.
    if (err == EEXIST && names_directory(dir)) return {};
    return std::unexpected(IoError::from_errno(err));
}

}  // namespace qelt_core
