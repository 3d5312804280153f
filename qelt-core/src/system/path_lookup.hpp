#pragma once

#include <string_view>

namespace qelt_core::system {

// True when a directory of PATH (split at ":"; an empty entry is the current directory)
// holds an entry of that name that is, following links, a regular file. The execute bit is
// not looked at. False when PATH is unset.
bool find_on_path(std::string_view name);

// Names the calling thread as tools such as `ps -L` and `top -H` show it (at most 15 bytes
// are kept, as the kernel allows).
void name_this_thread(std::string_view name);

}  // namespace qelt_core::system
