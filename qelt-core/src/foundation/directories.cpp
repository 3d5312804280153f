#include "foundation/directories.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace qelt_core {
namespace {

bool names_directory(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
        if (names_directory(dir)) return {};
        return std::unexpected(IoError::from_errno(EEXIST));
    }
    if (err != ENOENT) return std::unexpected(IoError::from_errno(err));
    const auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::unexpected(IoError::from_errno(err));
    if (auto made = create_dir_all(parent, 0777); !made) return made;
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    err = errno;
    // Another process may have created it between the two calls.
    if (err == EEXIST && names_directory(dir)) return {};
    return std::unexpected(IoError::from_errno(err));
}

}  // namespace qelt_core
