#include "system/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace qelt_core::system {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

bool has_name(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Exact names a child may inherit: where it finds programs and its home, the user's locale,
// time zone and terminal, and the session bus and display a browser or the service manager
// needs. Nothing else of the agent's environment passes, since that holds its keys.
constexpr std::string_view kInheritedNames[] = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TERM", "TMPDIR",
    "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "GPU_DEVICE_ORDINAL",
};
// Prefixes of families that pass whole: locale categories, the user's directories and the
// GPU runtimes' device choice and tuning (CUDA, NVIDIA container, ROCm/HIP, Vulkan, ggml).
constexpr std::string_view kInheritedPrefixes[] = {
    "LC_", "XDG_", "CUDA_", "NVIDIA_", "HIP_", "ROCR_", "HSA_", "ROCM_", "VK_", "GGML_",
};
// Words that mark a variable as a credential wherever it appears in the name.
constexpr std::string_view kCredentialWords[] = {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"};

bool names_credential(std::string_view name) {
    std::string upper(name);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::ranges::any_of(kCredentialWords, [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

}  // namespace

bool inheritable_variable(std::string_view name) {
    if (name.empty() || names_credential(name)) return false;
    if (std::ranges::find(kInheritedNames, name) != std::end(kInheritedNames)) return true;
    if (std::ranges::any_of(kInheritedPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); })) return true;
    // The agent's own settings (ports, data root, log filter) are no secret and tell a helper
    // where things are.
    return name.starts_with("QELT_");
}

namespace {

std::vector<std::string> child_environment(const ProcessSpec& spec) {
    std::vector<std::string> list;
    if (spec.inherit_env) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (inheritable_variable(entry.substr(0, entry.find('=')))) list.emplace_back(entry);
        }
    }
    auto drop = [&](std::string_view name) {
        std::erase_if(list, [&](const std::string& entry) { return has_name(entry, name); });
    };
    for (const auto& name : spec.unset_env) drop(name);
    for (const auto& [name, value] : spec.env) {
        drop(name);
        list.push_back(name + "=" + value);
    }
    return list;
}

// execvp's search, done in the parent so that the child only calls what is safe after fork.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
    if (program.empty()) return fail(CoreError::io_errno(ENOENT));
    if (program.find('/') != std::string::npos) return program;
    std::string_view search = kDefaultPath;
    for (const auto& entry : env) {
        if (has_name(entry, "PATH")) search = std::string_view(entry).substr(5);
    }
    int error = ENOENT;
    while (true) {
        const auto colon = search.find(':');
        const std::string_view dir = search.substr(0, colon);
        const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
            error = EACCES;
        }
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return fail(CoreError::io_errno(error));
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (auto& t : texts) list.push_back(t.data());
    list.push_back(nullptr);
    return list;
}

Result<UniqueFd> redirect_target(const Redirect& redirect, int flags) {
    switch (redirect.kind) {
        case Redirect::Kind::null:
            return open_fd("/dev/null", flags);
        case Redirect::Kind::file:
            return open_fd(redirect.file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        default:
            return UniqueFd();
    }
}

ExitStatus decode(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

// In the child between fork and exec: only async-signal-safe calls. On failure the errno goes
// to the parent through `report`.
[[noreturn]] void become_child(const ProcessSpec& spec, pid_t parent, int in, int out, int err, int report,
                               const char* program, char* const* argv, char* const* envp) {
    auto give_up = [report]() {
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(report, &error, sizeof error);
        ::_exit(127);
    };
    if (spec.own_process_group && ::setpgid(0, 0) != 0) give_up();
    if (spec.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up();
        // The parent may have gone between fork and prctl.
        if (::getppid() != parent) ::_exit(127);
    }
    // The agent's blocked signals and ignored SIGPIPE are its own business, not the child's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);

    auto place = [&](int fd, int target) {
        if (fd < 0) return;
        if (fd == target) {
            // dup2 onto itself keeps close-on-exec set.
            if (::fcntl(fd, F_SETFD, 0) != 0) give_up();
        } else if (::dup2(fd, target) < 0) {
            give_up();
        }
    };
    place(in, STDIN_FILENO);
    place(out, STDOUT_FILENO);
    if (spec.stderr_to.kind == Redirect::Kind::to_stdout) {
        if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) give_up();
    } else {
        place(err, STDERR_FILENO);
    }
    // Descriptors that a library opened without close-on-exec (a log file, a socket) would
    // otherwise stay open in the child and, say, keep a port bound after the agent ends.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (spec.working_dir && ::chdir(spec.working_dir->c_str()) != 0) give_up();
    ::execve(program, argv, envp);
    give_up();
    ::_exit(127);
}

}  // namespace

namespace {

// Everything a child needs, made before the fork (nothing may allocate after it).
struct Prepared {
    std::vector<std::string> env_text;
    std::filesystem::path program;
    std::vector<std::string> argv_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
    UniqueFd in;
    UniqueFd out;
    UniqueFd captured;
    UniqueFd err;
    Pipe report;
};

Result<Prepared> prepare(const ProcessSpec& spec) {
    Prepared p;
    p.env_text = child_environment(spec);
    auto program = resolve_program(spec.program, p.env_text);
    if (!program) return fail(std::move(program.error()));
    p.program = std::move(*program);
    p.argv_text.push_back(spec.program);
    p.argv_text.insert(p.argv_text.end(), spec.args.begin(), spec.args.end());
    p.argv = pointers(p.argv_text);
    p.envp = pointers(p.env_text);
    if (spec.stdin_from >= 0) {
        const int copy = ::fcntl(spec.stdin_from, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return fail(CoreError::io(IoError::last()));
        p.in = UniqueFd(copy);
    } else if (spec.stdin_null) {
        auto opened = open_fd("/dev/null", O_RDONLY);
        if (!opened) return fail(std::move(opened.error()));
        p.in = std::move(*opened);
    }
    if (spec.stdout_to.kind == Redirect::Kind::capture) {
        auto pipe = make_pipe();
        if (!pipe) return fail(std::move(pipe.error()));
        p.out = std::move(pipe->write_end);
        p.captured = std::move(pipe->read_end);
    } else {
        auto target = redirect_target(spec.stdout_to, O_WRONLY);
        if (!target) return fail(std::move(target.error()));
        p.out = std::move(*target);
    }
    auto err = redirect_target(spec.stderr_to, O_WRONLY);
    if (!err) return fail(std::move(err.error()));
    p.err = std::move(*err);
    auto report = make_pipe();
    if (!report) return fail(std::move(report.error()));
    p.report = std::move(*report);
    return p;
}

// In the forked child: becomes the program, or reports why not on the report pipe.
[[noreturn]] void run_prepared(const ProcessSpec& spec, pid_t parent, Prepared& p) {
    become_child(spec, parent, p.in.get(), p.out.get(), p.err.get(), p.report.write_end.get(), p.program.c_str(),
                 p.argv.data(), p.envp.data());
}

// After the fork, in the parent: the errno the child reported when it could not become the
// program; none once the report pipe closed empty at the exec.
std::optional<int> exec_failure(Prepared& p) {
    p.report.write_end.reset();
    int child_errno = 0;
    auto got = read_some(p.report.read_end.get(), {reinterpret_cast<char*>(&child_errno), sizeof child_errno});
    if (got && *got == sizeof child_errno) return child_errno;
    return std::nullopt;
}

}  // namespace

Result<Process> Process::spawn(const ProcessSpec& spec) {
    auto prepared = prepare(spec);
    if (!prepared) return fail(std::move(prepared.error()));
    auto& p = *prepared;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(CoreError::io(IoError::last()));
    if (pid == 0) run_prepared(spec, parent, p);
    Process child(pid, spec.own_process_group, std::move(p.captured));
    if (const auto child_errno = exec_failure(p)) {
        child.reap(true);
        return fail(CoreError::io_errno(*child_errno));
    }
    return child;
}

Status spawn_detached(ProcessSpec spec) {
    // Nobody is left to read a pipe or to outlive: the child belongs to init from the start.
    spec.die_with_parent = false;
    if (spec.stdout_to.kind == Redirect::Kind::capture) spec.stdout_to = Redirect::null();
    auto prepared = prepare(spec);
    if (!prepared) return fail(std::move(prepared.error()));
    auto& p = *prepared;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(CoreError::io(IoError::last()));
    if (pid == 0) {
        // The go-between ends at once, so the program is reparented and reaped by init and
        // never lingers as our zombie.
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            const int error = errno;
            [[maybe_unused]] const ssize_t ignored = ::write(p.report.write_end.get(), &error, sizeof error);
            ::_exit(127);
        }
        if (grandchild == 0) run_prepared(spec, parent, p);
        ::_exit(0);
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (const auto child_errno = exec_failure(p)) return fail(CoreError::io_errno(*child_errno));
    return {};
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      stdout_(std::move(other.stdout_)),
      status_(std::move(other.status_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release_child();
        pid_ = std::exchange(other.pid_, -1);
        group_ = other.group_;
        stdout_ = std::move(other.stdout_);
        status_ = std::move(other.status_);
    }
    return *this;
}

Process::~Process() { release_child(); }

void Process::release_child() {
    if (pid_ > 0 && !status_) kill_and_reap();
}

bool Process::reap(bool block) {
    if (pid_ <= 0 || status_) return true;
    // Look without reaping first: while the exited child is a zombie its id (and its group's)
    // cannot be reused, so what is left of the group can still be killed safely.
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
        // Not ours to ask about any more: it is not running.
        status_ = ExitStatus{};
        return true;
    }
    if (info.si_pid == 0) return false;
    if (group_) ::kill(-pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = decode(raw);
    return true;
}

bool Process::signal_leader(int signo) {
    if (pid_ <= 0 || status_) return false;
    return ::kill(pid_, signo) == 0;
}

bool Process::running() { return pid_ > 0 && !reap(false); }

void Process::signal(int signo) {
    if (pid_ <= 0 || status_) return;
    ::kill(group_ ? -pid_ : pid_, signo);
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (!reap(false)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return status_;
}

asio::awaitable<std::optional<ExitStatus>> Process::async_wait_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (!reap(false)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::nullopt;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    co_return status_;
}

asio::awaitable<Process::Stopped> Process::terminate(std::chrono::milliseconds grace) {
    if (!running()) co_return Stopped{status_.value_or(ExitStatus{}), false};
    signal(SIGTERM);
    auto waiting = async_wait_for(grace);
    if (auto done = co_await std::move(waiting)) co_return Stopped{*done, false};
    co_return Stopped{kill_and_reap(), true};
}

ExitStatus Process::kill_and_reap() {
    if (pid_ > 0 && !status_) {
        signal(SIGKILL);
        reap(true);
    }
    return status_.value_or(ExitStatus{});
}

Result<Captured> run_captured(ProcessSpec spec, std::chrono::milliseconds limit, std::size_t max_output) {
    spec.stdout_to = Redirect::capture();
    auto child = Process::spawn(spec);
    if (!child) return fail(std::move(child.error()));
    UniqueFd out = child->take_stdout();

    Captured result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd pfd{out.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready <= 0) continue;
        auto got = read_some(out.get(), buffer);
        if (!got || *got == 0) break;
        const std::size_t room = max_output - std::min(max_output, result.output.size());
        result.output.append(buffer, std::min(room, *got));
    }
    out.reset();
    if (result.timed_out) {
        result.status = child->kill_and_reap();
        return result;
    }
    // The output closed; a child that keeps running without it is still held to the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto done = child->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
        result.status = *done;
    } else {
        result.timed_out = true;
        result.status = child->kill_and_reap();
    }
    return result;
}

void mark_descriptors_close_on_exec() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    std::vector<int> descriptors;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        std::int32_t fd = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc() || end != name.data() + name.size() || fd < 3 || fd == own) continue;
        descriptors.push_back(fd);
    }
    ::closedir(dir);
    for (const int fd : descriptors) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

CoreError replace_process(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), environ);
    return CoreError::io_errno(errno);
}

}  // namespace qelt_core::system
