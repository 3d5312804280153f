#pragma once

#include <filesystem>

#include "foundation/error.hpp"

// The check that stands between a user's setting and a recursive delete.
namespace qelt_core::lifecycle {

// The folder that removing the data root `root` may delete, as the file system names it
// (absolute, every link resolved: removing a linked root removes the real folder, never just
// the link). Refused, with a message that names the folder and why, so that a mistyped
// QELT_ROOT can never take a user's files with it:
// - a root that does not exist ("… does not exist; nothing was removed");
// - "/", either home folder (HOME and the password entry's) or a folder that holds one, also
//   when the root only leads there through links;
// - a folder the agent did not make: it holds the root's marker, or (roots of older agents)
//   a "state" folder with the session, the desired state or the agent's lock beside it.
Result<std::filesystem::path> check_removable_data_root(const std::filesystem::path& root);

}  // namespace qelt_core::lifecycle
