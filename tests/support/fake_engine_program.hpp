#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The fake engine program (tests/support/programs/fake_engine_main.cpp): one executable that
// plays llama-swap, llama-server, whisper-server or python3 by the name it is started under,
// answers OpenAI-style HTTP (streamed as server-sent events on request), and records its
// command line, environment and signals. Its environment switches are described at the top
// of that file; these helpers install it under a role's name and read its records.
namespace qelt_test::fake_engine {

// The built program.
std::filesystem::path program();

// Copies the program into `dir` under `role` ("llama-swap", …), executable; returns the path.
// A copy, not a link, so that it can travel in an engine archive.
std::filesystem::path install(const std::filesystem::path& dir, std::string_view role);

// One start of a role, as recorded under QELT_FAKE_ENGINE_DIR.
struct Instance {
    int pid = 0;
    std::vector<std::string> argv;    // argv[0] first
    std::vector<std::string> env;     // "NAME=value"
    std::vector<std::string> events;  // "started", "signal HUP", "signal TERM", "request GET /health", "exit"

    std::optional<std::string> env_value(std::string_view name) const;
    bool has_event(std::string_view event) const;
};

// Every recorded start of `role`, oldest first.
std::vector<Instance> instances(const std::filesystem::path& record_dir, std::string_view role);

// Waits until `role` has been started `count` times (or the limit passes); the starts so far.
std::vector<Instance> wait_for_starts(const std::filesystem::path& record_dir, std::string_view role,
                                      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits until the instance's events include `event`.
bool wait_for_event(const std::filesystem::path& record_dir, std::string_view role, int pid, std::string_view event,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether a process of that id exists (and is no zombie).
bool process_alive(int pid);

}  // namespace qelt_test::fake_engine
