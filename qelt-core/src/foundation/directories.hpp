#pragma once

#include <expected>
#include <filesystem>

#include <sys/types.h>

#include "foundation/error.hpp"

namespace qelt_core {

// Creates `dir` and every missing ancestor, each with exactly `mode`, whatever the umask (a
// folder the agent makes is never wider than it asked, nor narrower). An existing directory
// is left as it is; an existing entry of another type fails with EEXIST. The empty path is the
// working directory and is a no-op.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir, mode_t mode);

}  // namespace qelt_core
