/*
 * Tries the PATH entries in order until one matches, and separately sets thread names.
 */
#include "system/path_lookup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qelt_core::system {

bool find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view dirs(path);
    for (;;) {
        const auto colon = dirs.find(':');
        // For "/a::/b" this gives "/a", "" and "/b"; without a colon, npos takes the whole rest.
        const std::string_view dir = dirs.substr(0, colon);
        std::error_code ec;
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
        if (std::filesystem::is_regular_file(candidate, ec)) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

void name_this_thread(std::string_view name) {
    // A longer name would be refused whole with ERANGE; the copy also supplies the NUL a view may
    // lack.
    const std::string kept(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace qelt_core::system
