#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "system/fd.hpp"

// The one way this agent starts another program: engines, sidecars, the agent framework, the
// update check and service-manager calls all go through Process::spawn.
//
// Parent-death signal: the child is sent SIGKILL when the *thread* that spawned it ends (the
// kernel ties the signal to the forking thread, not the process). Spawn from a thread that
// lives as long as the child should: the event loop's thread, or a thread of the blocking
// pool (both live as long as the agent). A child started from a short-lived thread must be
// waited for before that thread returns, or it is killed with it.
namespace qelt_core::system {

// Marks close-on-exec every descriptor listed in /proc/self/fd whose number is 3 or more;
// never fails (unreadable entries are passed over).
void mark_descriptors_close_on_exec();

// Replaces this process with `program` and its arguments (the program first among them), in
// the same environment; returns only when that fails (Io).
CoreError replace_process(const std::string& program, const std::vector<std::string>& arguments);

// Where one of the child's standard streams goes.
struct Redirect {
    enum class Kind { inherit, null, capture, file, to_stdout };
    Kind kind = Kind::inherit;
    std::filesystem::path file;  // Kind::file: created 0600 if missing, appended to, never through a link

    static Redirect inherit() { return {}; }
    static Redirect null() { return {Kind::null, {}}; }
    // A pipe whose read end the parent takes with Process::take_stdout (stdout only).
    static Redirect capture() { return {Kind::capture, {}}; }
    static Redirect append_to(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
    // Standard error joins standard output, wherever that goes (stderr only).
    static Redirect to_stdout() { return {Kind::to_stdout, {}}; }
};

struct ProcessSpec {
    // A path (anything with a "/"), or a name looked up on the PATH the child will see.
    std::string program;
    std::vector<std::string> args;  // after argv[0], which is `program`
    // Set over the inherited environment (or over an empty one when inherit_env is false);
    // a later entry for a name wins. Only what inheritable_variable allows is inherited.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset_env;
    bool inherit_env = true;
    std::optional<std::filesystem::path> working_dir;  // else the agent's own
    bool stdin_null = false;                           // else inherited
    // A descriptor of the caller's that becomes the child's standard input (a socket the
    // child then also answers on); the caller keeps its own. Wins over stdin_null.
    int stdin_from = -1;
    Redirect stdout_to;
    Redirect stderr_to;
    // The child leads a process group of its own, so that signal() reaches the helpers it
    // starts and a terminal's Ctrl-C reaches only the agent, which stops its children itself.
    bool own_process_group = true;
    // SIGKILL to the child when the spawning thread ends (see above), so that no child
    // outlives a crashed agent.
    bool die_with_parent = true;
};

// Whether a variable of the agent's environment may pass to a child: a short allow-list of
// names and families (PATH, HOME, the locale, TZ, the session's bus and display, the GPU
// runtimes' variables, the agent's own QELT_ settings) and never a name that speaks of a key,
// token, secret, password or credential, whatever its family.
bool inheritable_variable(std::string_view name);

struct ExitStatus {
    int code = -1;   // the exit code, when it exited
    int signal = 0;  // the signal that ended it, otherwise
    bool success() const { return signal == 0 && code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// A started child. Move-only; when the handle goes away with the child still running, the
// child (and its group) is killed and reaped, so no zombie and no orphan is left behind.
// Not thread-safe: one owner drives it.
class Process {
public:
    // Starts the program. A program that cannot be found or executed, a working directory
    // that cannot be entered or a redirect file that cannot be opened is the Io error of
    // that call, and no child is left running.
    static Result<Process> spawn(const ProcessSpec& spec);

    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    int pid() const { return pid_; }
    // The read end of a captured standard output (empty when not captured or already taken).
    UniqueFd take_stdout() { return std::move(stdout_); }

    // Asks without waiting; an exited child is reaped here. An empty handle is not running.
    bool running();
    // Known once the child has been reaped.
    std::optional<ExitStatus> exit_status() const { return status_; }

    // Sends `signo` to the child's group (or to the child alone without a group of its own);
    // nothing once the child is reaped, so a reused process id is never signalled.
    void signal(int signo);
    // Sends `signo` to the child alone, not to the helpers of its group (a reload request
    // that the helpers would die of). False when it was not delivered.
    bool signal_leader(int signo);

    // Blocks until the child exits, or for at most `limit`: the exit status, or none when
    // it is still running. For the blocking pool, not the event loop.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // The same without blocking the loop: suspends the calling coroutine, looking again at
    // short intervals on its executor.
    boost::asio::awaitable<std::optional<ExitStatus>> async_wait_for(std::chrono::milliseconds limit);

    // SIGTERM to the group, up to `grace` for the child to exit, then SIGKILL; reaped after.
    // `killed` tells whether SIGKILL was needed.
    struct Stopped {
        ExitStatus status;
        bool killed = false;
    };
    boost::asio::awaitable<Stopped> terminate(std::chrono::milliseconds grace);
    // SIGKILL to the group and reap, blocking for the moment the kernel needs.
    ExitStatus kill_and_reap();

private:
    Process(int pid, bool group, UniqueFd out) : pid_(pid), group_(group), stdout_(std::move(out)) {}
    // Reaps an exited child (after killing what is left of its group); `block` waits for it.
    bool reap(bool block);
    void release_child();

    int pid_ = -1;
    bool group_ = false;
    UniqueFd stdout_;
    std::optional<ExitStatus> status_;
};

// Starts the program and lets it go: it is nobody's child once started (a browser, a file
// manager, an uninstaller that stops this process), so it is neither waited for, killed with
// the handle, nor left behind as a zombie. The Io error when it cannot be started.
Status spawn_detached(ProcessSpec spec);

struct Captured {
    ExitStatus status;
    std::string output;      // standard output, at most `max_output` bytes of it
    bool timed_out = false;  // killed at the limit; `status` is then the kill's
};
// Runs `spec` with its standard output captured and waits for at most `limit`; a child still
// running at the limit is killed. Output past `max_output` is read and dropped, so a runaway
// child cannot fill memory nor block on a full pipe. Blocking: for the pool or a command.
Result<Captured> run_captured(ProcessSpec spec, std::chrono::milliseconds limit, std::size_t max_output = 64 * 1024);

}  // namespace qelt_core::system
