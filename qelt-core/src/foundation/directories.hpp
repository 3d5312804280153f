#pragma once

#include <expected>
#include <filesystem>

#include <sys/types.h>

#include "foundation/error.hpp"

namespace qelt_core {

// Creates `dir` and every missing ancestor. Ancestors get 0777 and `dir` itself gets
// `mode`, both before the umask. An existing directory is fine; an existing entry of
// another type fails with EEXIST. The empty path is the working directory and is a no-op.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir, mode_t mode = 0777);

}  // namespace qelt_core
