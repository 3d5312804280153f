// Memory of the desktop edition beside the headless agent, measured in the same run: the
// headless `quorvane run` on an empty data root is the anchor; the desktop agent (the real
// daemon with the real shell and tray, in this process as `quorvane run` has them, its
// windows in processes of their own started from the desktop `quorvane`) is measured idle
// with the tray only, with the setup window open, after closing it, and again around the
// preferences window. The tray is the status-notifier item a desktop panel hosts: the bench
// starts a session bus and a watcher for it, both away from this process as a desktop's are
// (the bus daemon forks off, the watcher is a grandchild left to init), so that neither is
// counted as the agent's. Every process the agent started (window processes and the web
// engine's helpers below them) is listed on its own, as resident memory (RSS) and as its
// proportional share (PSS, which splits each shared page among the processes mapping it);
// the totals add the agent and all of them.
//
//   build/desktop/bench/desktop_memory_bench [headless quorvane] [desktop quorvane]
//
// Needs a display (run it under xvfb-run or in a desktop session). The headless program
// defaults to build/release/quorvane of this checkout, the desktop one to this build's.
#include <cstdio>

#if !QELT_DESKTOP
int main() {
    std::puts("desktop_memory_bench: only the desktop edition has a shell to measure (scripts/build desktop)");
    return 0;
}
#else

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gio/gio.h>

#include "daemon/boot.hpp"
#include "daemon/main_loop.hpp"
#include "system/heap.hpp"
#include "system/process.hpp"
#include "ui/gtk/app.hpp"
#include "ui/gtk/shell.hpp"
#include "ui/gtk/tray.hpp"
#include "ui/status_events.hpp"
#include "support/desktop/session_bus.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One "Key:   N kB" line of a /proc file of `pid`, in KiB (0 when absent).
std::uint64_t proc_kib(int pid, const char* file, const std::string& key) {
    std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    }
    return 0;
}

std::uint64_t rss_kib(int pid) { return proc_kib(pid, "status", "VmRSS"); }
std::uint64_t pss_kib(int pid) { return proc_kib(pid, "smaps_rollup", "Pss"); }

std::string process_name(int pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(in, name);
    return name;
}

int parent_of(int pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int parent = -1;
    rest >> state >> parent;
    return parent;
}

// Every process below `root`, found by walking the parent links of all processes.
std::vector<int> descendants(int root) {
    std::map<int, int> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        parents[pid] = parent_of(pid);
    }
    std::vector<int> out;
    for (const auto& [pid, parent] : parents) {
        for (int up = parent; up > 1; up = parents.count(up) ? parents[up] : -1) {
            if (up == root) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

// Where the resident memory of `pid` is: RSS by mapping (a file, or the heap, stacks and
// anonymous memory), the largest first.
void print_breakdown(int pid, std::size_t rows) {
    std::ifstream in(fmt::format("/proc/{}/smaps", pid));
    std::map<std::string, std::uint64_t> by_mapping;
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, name;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, name);
            current = name.empty() ? "[anonymous]" : fs::path(name).filename().string();
        } else if (line.rfind("Rss:", 0) == 0) {
            by_mapping[current] += std::stoull(line.substr(4));
        }
    }
    std::vector<std::pair<std::uint64_t, std::string>> sorted;
    for (const auto& [name, kib] : by_mapping) sorted.emplace_back(kib, name);
    std::sort(sorted.rbegin(), sorted.rend());
    std::printf("  where the agent's resident memory is (RSS by mapping):\n");
    std::uint64_t rest = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i < rows)
            std::printf("    %-40s %8.1f MiB\n", sorted[i].second.c_str(), sorted[i].first / 1024.0);
        else
            rest += sorted[i].first;
    }
    std::printf("    %-40s %8.1f MiB\n", "(the rest)", rest / 1024.0);
}

void pump_for(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Figure {
    std::uint64_t rss = 0;
    std::uint64_t pss = 0;
};

double ratio(std::uint64_t a, std::uint64_t b) { return b ? double(a) / double(b) : 0.0; }

// Prints the phase and answers its totals (the agent with every process it started).
Figure report(const std::string& phase, const Figure& headless) {
    const int self = static_cast<int>(::getpid());
    Figure total{rss_kib(self), pss_kib(self)};
    std::printf("%s\n  %-28s %8.1f MiB RSS %8.1f MiB PSS  (heap and stacks %.1f, mapped files %.1f)\n", phase.c_str(),
                "agent", total.rss / 1024.0, total.pss / 1024.0, proc_kib(self, "status", "RssAnon") / 1024.0,
                proc_kib(self, "status", "RssFile") / 1024.0);
    for (int pid : descendants(self)) {
        const Figure one{rss_kib(pid), pss_kib(pid)};
        total.rss += one.rss;
        total.pss += one.pss;
        std::printf("  %-28s %8.1f MiB RSS %8.1f MiB PSS\n", fmt::format("{} ({})", process_name(pid), pid).c_str(),
                    one.rss / 1024.0, one.pss / 1024.0);
    }
    std::printf("  %-28s %8.1f MiB RSS %8.1f MiB PSS  (%.2fx / %.2fx the headless agent)\n", "total",
                total.rss / 1024.0, total.pss / 1024.0, ratio(total.rss, headless.rss), ratio(total.pss, headless.pss));
    return total;
}

// The panel's watcher in a process that is not below this one: the first child forks it and
// ends at once. It ends when the bus does.
void start_detached_watcher(const std::string& address) {
    const pid_t first = ::fork();
    if (first == 0) {
        if (::fork() == 0) {
            qelt_test::FakeStatusWatcher watcher(address);
            watcher.wait_until_bus_closes();
        }
        ::_exit(0);
    }
    if (first > 0) ::waitpid(first, nullptr, 0);
}

bool maps_library(int pid, const std::string& name) {
    std::ifstream in(fmt::format("/proc/{}/maps", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

Figure headless_figure(const std::string& program, const fs::path& root) {
    qelt_core::system::ProcessSpec spec;
    spec.program = program;
    spec.args = {"run"};
    spec.env = {{"QELT_ROOT", root.string()}, {"QELT_SERVE_PORT", "0"}, {"QELT_LOG", "warn"}};
    spec.stdin_null = true;
    spec.stdout_to = qelt_core::system::Redirect::null();
    spec.stderr_to = qelt_core::system::Redirect::null();
    auto agent = qelt_core::system::Process::spawn(spec);
    if (!agent) {
        std::printf("headless agent %s could not start: %s\n", program.c_str(), agent.error().text().c_str());
        return {};
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const Figure figure{rss_kib(agent->pid()), pss_kib(agent->pid())};
    agent->signal(SIGTERM);
    agent->wait_for(std::chrono::seconds(20));
    std::printf("headless agent, idle (anchor)\n  %-28s %8.1f MiB RSS %8.1f MiB PSS\n", "agent", figure.rss / 1024.0,
                figure.pss / 1024.0);
    return figure;
}

// Opens a window, measures it open, closes it and measures once it and its process are gone.
Figure window_round(quorvane::ui::gtk::Shell& shell, const std::string& label, const Figure& anchor) {
    if (label == "setup")
        shell.open_setup_window();
    else
        shell.open_preferences_window();
    pump_for(std::chrono::seconds(12));
    report("desktop agent, " + label + " window open", anchor);
    if (label == "setup")
        shell.close_setup_window();
    else
        shell.close_windows();
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!shell.labels().empty() && Clock::now() < limit) pump_for(std::chrono::milliseconds(100));
    pump_for(std::chrono::seconds(8));
    return report("desktop agent, after closing the " + label + " window", anchor);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::puts("desktop_memory_bench: no DISPLAY; run it under xvfb-run or in a desktop session");
        return 0;
    }
    char scratch[] = "/tmp/qelt-desktop-bench-XXXXXX";
    if (!::mkdtemp(scratch)) return 1;
    const fs::path base = scratch;
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
    ::setenv("QELT_LOG", "warn", 1);
    ::setenv("QELT_SERVE_PORT", "0", 1);
    fs::create_directories(base / "run");
    // Before any thread of this process: the watcher's process is forked from it.
    qelt_test::SessionBus bus(/*detached=*/true);
    if (bus.address().empty()) {
        std::printf("desktop_memory_bench: %s\n", bus.why().c_str());
        return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    start_detached_watcher(bus.address());

#ifdef QELT_REPO_DIR
    const std::string headless = argc > 1 ? argv[1] : std::string(QELT_REPO_DIR) + "/build/release/quorvane";
#else
    const std::string headless = argc > 1 ? argv[1] : std::string("build/release/quorvane");
#endif
#ifdef QELT_EXECUTABLE
    const std::string desktop = argc > 2 ? argv[2] : std::string(QELT_EXECUTABLE);
#else
    const std::string desktop = argc > 2 ? argv[2] : std::string("build/desktop/quorvane");
#endif
    const Figure anchor = headless_figure(headless, base / "headless-root");

    quorvane::ui::gtk::prepare_display_environment();
    auto* runtime = new boost::asio::io_context();
    auto made = qelt_core::daemon::new_daemon_handle(runtime->get_executor(), base / "desktop-root", false);
    auto* ui = new quorvane::ui::Ui{base / "desktop-root", std::move(made.status), std::move(made.commands), {}};
    boost::asio::co_spawn(*runtime, qelt_core::daemon::daemon_main_loop(std::move(made.handle)), boost::asio::detached);
    for (int i = 0; i < 2; ++i) std::thread([runtime] { runtime->run(); }).detach();
    auto* shell = new quorvane::ui::gtk::Shell(*ui, quorvane::ui::gtk::application_context());
    shell->use_window_processes(desktop);
    shell->set_last_window_closed([] {});  // the bench goes on measuring after the close
    auto tray = quorvane::ui::gtk::Tray::create(*shell);
    std::printf("tray: %s; libgtk-3 mapped by the agent: %s\n",
                tray->over_session_bus() ? "status-notifier item on the session bus" : "indicator library (GTK)",
                maps_library(static_cast<int>(::getpid()), "libgtk-3") ? "yes" : "no");
    qelt_core::system::return_free_heap_memory();  // as the agent does once its tray is up
    quorvane::ui::StatusEventSink sink;
    sink.emit_status = [shell](const std::string& json) { shell->emit_status(json); };
    sink.refresh_tray_menu = [shell] { shell->post([shell] { shell->refresh_tray(); }); };
    boost::asio::co_spawn(shell->tasks(), quorvane::ui::status_event_task(ui->status_watch, true, std::move(sink)),
                          boost::asio::detached);

    pump_for(std::chrono::seconds(8));
    const Figure tray_only = report("desktop agent, idle with the tray only", anchor);
    print_breakdown(static_cast<int>(::getpid()), 12);
    window_round(*shell, "setup", anchor);
    const Figure closed = window_round(*shell, "preferences", anchor);
    print_breakdown(static_cast<int>(::getpid()), 12);
    // The two figures the desktop is held to: the tray alone against the headless agent
    // (bar 3), and the agent with every window closed against the tray alone (bar 1.3).
    std::printf("ratio tray only / headless agent: %.2f RSS, %.2f PSS (bar 3.00)\n", ratio(tray_only.rss, anchor.rss),
                ratio(tray_only.pss, anchor.pss));
    std::printf("ratio windows closed / tray only: %.2f RSS, %.2f PSS (bar 1.30)\n", ratio(closed.rss, tray_only.rss),
                ratio(closed.pss, tray_only.pss));
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(base, ec);
    bus.end();  // the watcher goes with the bus
    ::_exit(0);  // the daemon and the shell end with the process, as in the agent itself
}

#endif
