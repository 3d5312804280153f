#pragma once

#include <filesystem>
#include <string>

#include "foundation/error.hpp"

namespace qelt_core {

// The whole content of a file; a failure is the Io kind with the system's error, so that a
// caller can tell a missing file (no_such_file_or_directory) from one it cannot read.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Whether a read failed because the file is not there.
bool is_missing_file(const CoreError& error);

}  // namespace qelt_core
