/*
 * Puts shell scripts in a temporary folder in place of system commands and reads back what they
 * were called with. The constructor writes a succeeding script for each known tool and sets PATH
 * to that folder alone; answer() rewrites one of them. Each run appends a line to one shared log,
 * which calls() reads.
 */
#include "support/fake_tools.hpp"

#include "support/file_text.hpp"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace qelt_test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTools[] = {"systemctl",     "systemd-run",   "update-desktop-database", "gtk-update-icon-cache",
                                  "kbuildsycoca6", "kbuildsycoca5", "fusermount",    "xdg-open"};

// Single quotes for the shell; the paths of a test never hold one.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The script logs the call before anything else, so calls that are filtered out by when_arg, hang
// or die by a signal are recorded too.
void write_script(const fs::path& path, const std::string& name, const fs::path& log, const ToolAnswer& answer,
                  const std::optional<fs::path>& env_file) {
    // Kept in a file of its own so that the text needs no shell quoting.
    const fs::path out_file = fs::path(path.string() + ".out");
    {
        std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
        out << answer.stdout_text;
    }
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "{ printf '%s' " << quoted(name) << "; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> "
           << quoted(log.string()) << "\n";
    if (env_file) script << "/usr/bin/env > " << quoted(env_file->string()) << "\n";
    if (answer.when_arg)
        script << "hit=; for a in \"$@\"; do [ \"$a\" = " << quoted(*answer.when_arg) << " ] && hit=1; done; [ -n \"$hit\" ] || exit 0\n";
    // Full path, because PATH holds nothing but the fakes.
    script << "/bin/cat " << quoted(out_file.string()) << "\n";
    // exec puts sleep in the shell's own process, so a signal sent to the script reaches the
    // sleeper.
    if (answer.hang) script << "exec /bin/sleep 600\n";
    if (answer.signal) script << "kill -s " << *answer.signal << " $$\n";
    script << "exit " << answer.exit_code << "\n";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << script.str();
    }
    ::chmod(path.c_str(), 0755);
}

}  // namespace

FakeTools::FakeTools(EnvGuard& env) : bin_(dir_.path() / "bin"), log_(dir_.path() / "calls.log") {
    fs::create_directories(bin_);
    std::ofstream(log_).close();
    for (const char* tool : kTools) answer(tool, {});
    env.set("PATH", bin_.string());
}

void FakeTools::answer(const std::string& name, const ToolAnswer& answer) {
    write_script(bin_ / name, name, log_, answer, std::nullopt);
}

void FakeTools::remove(const std::string& name) { fs::remove(bin_ / name); }

void FakeTools::script_at(const fs::path& path, const ToolAnswer& answer) {
    fs::create_directories(path.parent_path());
    // The environment file goes by file name only, so two scripts of the same name share it.
    write_script(path, path.filename().string(), log_, answer, dir_.path() / (path.filename().string() + ".env"));
}

std::string FakeTools::recorded_env(const std::string& name) const {
    return read_file(dir_.path() / (name + ".env"));
}

std::vector<std::string> FakeTools::calls() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> FakeTools::calls_of(const std::string& name) const {
    std::vector<std::string> lines;
    for (auto& line : calls()) {
        // The space keeps a tool's name from matching a longer one that starts alike.
        if (line == name || line.starts_with(name + " ")) lines.push_back(line);
    }
    return lines;
}

}  // namespace qelt_test
