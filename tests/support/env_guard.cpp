/*
 * Overrides process environment variables for the length of a scope and puts the earlier values
 * back at the end. Every override goes through remember() first, and the destructor replays what
 * was remembered. SandboxHome uses one such guard to point the home-related variables into its own
 * temporary directory.
 */
#include "support/env_guard.hpp"

#include <algorithm>
#include <cstdlib>

namespace qelt_test {

EnvGuard::~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->value) ::setenv(it->name.c_str(), it->value->c_str(), 1);
        else ::unsetenv(it->name.c_str());
    }
}

void EnvGuard::remember(const std::string& name) {
    // The first value seen is the one to restore.
    if (std::any_of(saved_.begin(), saved_.end(), [&](const Saved& s) { return s.name == name; })) return;
    const char* current = std::getenv(name.c_str());
    // nullopt marks a variable that was unset, which the destructor unsets again instead of
    // leaving it empty.
    saved_.push_back({name, current ? std::optional<std::string>(current) : std::nullopt});
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

EnvGuard& EnvGuard::put(const std::string& name, const std::optional<std::string>& value) {
    return value ? set(name, *value) : unset(name);
}

// env_ is declared after dir_, so the variables are restored before dir_ is destroyed.
SandboxHome::SandboxHome() {
    const auto home_dir = home();
    std::filesystem::create_directories(home_dir);
    env_.set("HOME", home_dir.string())
        .set("XDG_DATA_HOME", (home_dir / ".local/share").string())
        .set("XDG_CONFIG_HOME", (home_dir / ".config").string())
        .set("XDG_CACHE_HOME", (home_dir / ".cache").string())
        .set("XDG_STATE_HOME", (home_dir / ".local/state").string())
        .set("QELT_ROOT", data_root().string());
}

}  // namespace qelt_test
