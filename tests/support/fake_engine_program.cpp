/*
 * Copies the fake engine program under a role's name and reads back the text files its runs leave
 * in a record directory. The role's ".pids" file lists process ids, and each id leads to that
 * run's argv, env and events files, one entry per line. Nothing is cached: the two waits read the
 * files again every 10 ms until their condition holds or their deadline passes.
 */
#include "support/fake_engine_program.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qelt_test::fake_engine {
namespace fs = std::filesystem;

namespace {

// Undoes the escaping that keeps an entry on one line: a backslash followed by n becomes a
// newline, and a backslash before another character yields that character. A lone backslash at the
// end of a line stays. A file that does not exist gives an empty list, so callers can poll before
// it is written.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string plain;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                plain += line[i + 1] == 'n' ? '\n' : line[i + 1];
                ++i;
            } else {
                plain += line[i];
            }
        }
        lines.push_back(std::move(plain));
    }
    return lines;
}

fs::path record(const fs::path& dir, std::string_view role, int pid, std::string_view ext) {
    return dir / (std::string(role) + "." + std::to_string(pid) + "." + std::string(ext));
}

}  // namespace

fs::path program() { return QELT_FAKE_ENGINE_PROGRAM; }

fs::path install(const fs::path& dir, std::string_view role) {
    fs::create_directories(dir);
    const fs::path target = dir / std::string(role);
    // Beside the target and renamed into place, as an installer does, so that a copy that is
    // running keeps its own file.
    const fs::path fresh = dir / ("." + std::string(role) + ".new");
    fs::copy_file(program(), fresh, fs::copy_options::overwrite_existing);
    // Set before the rename, so the target never appears under its final name without its execute
    // bits.
    fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::rename(fresh, target);
    return target;
}

std::optional<std::string> Instance::env_value(std::string_view name) const {
    // The "=" belongs to the prefix, so asking for PATH does not match PATHEXT=x. A variable set
    // to nothing gives an empty string, not nullopt.
    const std::string prefix = std::string(name) + "=";
    for (const auto& e : env) {
        if (e.starts_with(prefix)) return e.substr(prefix.size());
    }
    return std::nullopt;
}

bool Instance::has_event(std::string_view event) const {
    for (const auto& e : events) {
        if (e == event) return true;
    }
    return false;
}

std::vector<Instance> instances(const fs::path& record_dir, std::string_view role) {
    std::vector<Instance> found;
    for (const auto& pid_text : read_lines(record_dir / (std::string(role) + ".pids"))) {
        Instance i;
        i.pid = std::stoi(pid_text);
        i.argv = read_lines(record(record_dir, role, i.pid, "argv"));
        i.env = read_lines(record(record_dir, role, i.pid, "env"));
        i.events = read_lines(record(record_dir, role, i.pid, "events"));
        found.push_back(std::move(i));
    }
    return found;
}

std::vector<Instance> wait_for_starts(const fs::path& record_dir, std::string_view role, std::size_t count,
                                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto found = instances(record_dir, role);
        // A time-out returns the shorter list, so callers must check its size. The files are read
        // before the clock is checked, so even a zero limit looks once.
        if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool wait_for_event(const fs::path& record_dir, std::string_view role, int pid, std::string_view event,
                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& e : read_lines(record(record_dir, role, pid, "events"))) {
            if (e == event) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The stat line reads like "42 (name) S 1 ...", and the name may itself hold spaces or
    // parentheses. The last ')' therefore ends it, and the state letter stands two characters
    // further on.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace qelt_test::fake_engine
