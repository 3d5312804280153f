#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qelt_test {

// Sets and unsets environment variables for one test and restores every one it touched,
// in reverse order, when it goes out of scope.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    EnvGuard& set(const std::string& name, const std::string& value);
    EnvGuard& unset(const std::string& name);
    // set() for a value, unset() for none.
    EnvGuard& put(const std::string& name, const std::optional<std::string>& value);

private:
    void remember(const std::string& name);

    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved_;
};

// A fresh home for one test: HOME, the XDG directories and QELT_ROOT all point into a
// new temporary directory, so nothing reaches the real home.
class SandboxHome {
public:
    SandboxHome();
    const std::filesystem::path& base() const { return dir_.path(); }
    std::filesystem::path home() const { return base() / "home"; }
    std::filesystem::path data_root() const { return base() / "root"; }
    EnvGuard& env() { return env_; }

private:
    TempDir dir_;
    EnvGuard env_;
};

}  // namespace qelt_test
