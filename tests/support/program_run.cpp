/*
 * Runs the executable as a child process with its output sent to files in a temporary directory.
 * The constructor builds the arguments and environment and spawns the child; running() polls it
 * and stores the exit status, and wait() repeats that poll until a deadline. The output is read
 * from the files on request, so it can be inspected while the child still runs.
 */
#include "support/program_run.hpp"
#include "support/file_text.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qelt_test {
namespace {

std::vector<std::string> changed_environment(const EnvChanges& changes) {
    std::vector<std::string> out;
    // Entries named in `changes` are left out here, and those with a value are added afterwards,
    // so a changed variable does not appear twice.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!changes.contains(name)) out.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

}  // namespace

Program::Program(std::vector<std::string> args, const EnvChanges& env, std::vector<std::string> launcher) {
    // The launcher is inserted last and so ends up first: launcher {L, x} and args {a} give L x
    // executable a.
    args.insert(args.begin(), QELT_EXECUTABLE);
    args.insert(args.begin(), launcher.begin(), launcher.end());
    std::vector<char*> argv;
    // These pointers refer into `args`, which must not be modified again before the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto environment = changed_environment(env);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out_path = (streams_.path() / "stdout").string();
    const auto err_path = (streams_.path() / "stderr").string();
    // Standard input is /dev/null, so a read gets end of file instead of blocking the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn takes argv[0] as a path without searching PATH, and reports failure by its
    // return value.
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + args.front());
}

Program::~Program() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // Collects the killed child so that it does not stay a zombie.
        wait(std::chrono::seconds(10));
    }
}

void Program::signal(int signal_number) const { ::kill(pid_, signal_number); }

bool Program::running() {
    // waitpid can collect a child only once, so the stored status answers later calls.
    if (status_) return false;
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == 0) return true;
    // An exit with 3 gives 3; an end by signal or a failed waitpid gives -1.
    status_ = done == pid_ && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return false;
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The child is polled before the deadline is checked, so even a zero limit notices one that
    // has ended.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::string Program::out() const { return qelt_test::read_file(streams_.path() / "stdout"); }
std::string Program::err() const { return qelt_test::read_file(streams_.path() / "stderr"); }

ProgramResult run_program(std::vector<std::string> args, const EnvChanges& env, std::chrono::milliseconds limit) {
    Program program(std::move(args), env);
    const auto status = program.wait(limit);
    // After a timeout this holds -1 and the output so far; the destructor then kills the program.
    return ProgramResult{status.value_or(-1), program.out(), program.err()};
}

}  // namespace qelt_test
