#pragma once

#include <filesystem>

#include "foundation/error.hpp"

// Putting a new executable in place of the installed one without a moment in which the
// installed name holds a partial file.
namespace qelt_core::lifecycle {

// Copies `source` (a regular file) to "<dir>/.quorvane.new", flushes it to disk, makes it
// executable (0755) and renames it onto "<dir>/quorvane". A running old executable does not
// stand in the way: it keeps its own, now nameless, file. On failure the new file is removed
// and the installed one is left as it was; the error is the Io kind of the failed step.
Status install_executable_copy(const std::filesystem::path& source, const std::filesystem::path& dir);

// The name the copy is written under first.
std::filesystem::path pending_executable_path(const std::filesystem::path& dir);

}  // namespace qelt_core::lifecycle
