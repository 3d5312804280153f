#pragma once

#include <filesystem>

#include "foundation/error.hpp"

// The check that stands between a user's setting and a recursive delete.
namespace qelt_core::lifecycle {

// Succeeds when the data root may be deleted as a whole, or has folders removed from it: it
// does not exist, or it is not "/", not the home folder, not a parent of the home folder (also
// through links), and it holds at least one of the agent's own entries ("quorvane", "state",
// "session.json"). Anything else is refused with a message that names the folder and why, so
// that a mistyped QELT_ROOT can never take a user's files with it.
Status check_removable_data_root(const std::filesystem::path& root);

}  // namespace qelt_core::lifecycle
