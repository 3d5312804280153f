#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace qelt_test {

// How a fake outside tool answers: what it prints, then how it ends.
struct ToolAnswer {
    int exit_code = 0;
    std::string stdout_text;
    std::optional<std::string> signal;  // "KILL", "TERM": the tool ends by this signal instead
    // When set, the answer holds only for calls that have this argument; others succeed quietly.
    std::optional<std::string> when_arg;
    bool hang = false;  // never ends on its own (after recording the call)
};

// Fake outside tools (systemctl, systemd-run, the desktop cache tools, fusermount) as
// scripts in a folder of their own that becomes the whole PATH, so that no real tool of the
// machine can be reached. Each call is recorded as one line "name arg1 arg2 …".
//
//   FakeTools tools(home.env());
//   tools.answer("systemctl", {.exit_code = 3});
//   ... tools.calls() == {"systemctl --user daemon-reload", ...}
class FakeTools {
public:
    // Every tool above, answering with success; PATH points at their folder alone.
    explicit FakeTools(EnvGuard& env);
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // (Re)writes the tool's script.
    void answer(const std::string& name, const ToolAnswer& answer);
    // A tool that is not installed.
    void remove(const std::string& name);
    // A script at any path that records its calls like the tools, and its environment for
    // recorded_env (the legacy product's uninstaller).
    void script_at(const std::filesystem::path& path, const ToolAnswer& answer = {});
    // The environment the script of that file name last ran with, one "NAME=value" a line.
    std::string recorded_env(const std::string& name) const;

    std::vector<std::string> calls() const;
    // The calls of one tool only.
    std::vector<std::string> calls_of(const std::string& name) const;
    const std::filesystem::path& bin() const { return bin_; }

private:
    TempDir dir_;
    std::filesystem::path bin_;
    std::filesystem::path log_;
};

}  // namespace qelt_test
