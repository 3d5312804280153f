#pragma once

#include <string_view>

namespace qelt_core::artifacts {

// An object path of the artifact store is joined to the store base as it is, so it must not
// start with "/", hold a NUL byte, or hold a ".." component (plain or percent-encoded) that
// would lead a server, or the name of the download file, somewhere else.
bool is_safe_store_path(std::string_view path);

}  // namespace qelt_core::artifacts
