// Resident memory of the desktop edition beside the headless agent, measured in the same run:
// the headless `quorvane run` on an empty data root is the anchor; the desktop agent (the
// real daemon with the real shell and tray, in this process as `quorvane run` has them) is
// measured idle with the tray only, with the setup window open, and after closing it, each
// time with every WebKit helper process it started listed on its own.
//
//   build/desktop/bench/desktop_memory_bench [path of the headless quorvane]
//
// Needs a display (run it under xvfb-run or in a desktop session). The headless program
// defaults to build/release/quorvane of this checkout.
#include <cstdio>

#if !QELT_DESKTOP
int main() {
    std::puts("desktop_memory_bench: only the desktop edition has a shell to measure (scripts/build desktop)");
    return 0;
}
#else

#include <unistd.h>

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
#include <gtk/gtk.h>

#include "app_context/context.hpp"
#include "daemon/boot.hpp"
#include "daemon/main_loop.hpp"
#include "system/process.hpp"
#include "ui/gtk/app.hpp"
#include "ui/gtk/shell.hpp"
#include "ui/gtk/tray.hpp"
#include "ui/status_events.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t rss_kib(int pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// "RssAnon" (the process's own heap and stacks) or "RssFile" (mapped libraries and files).
std::uint64_t status_kib(int pid, const std::string& key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    }
    return 0;
}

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

void pump_for(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Prints the phase and answers its total (the agent with every helper process it started).
std::uint64_t report(const std::string& phase, std::uint64_t headless_kib) {
    const int self = static_cast<int>(::getpid());
    const std::uint64_t agent = rss_kib(self);
    std::uint64_t total = agent;
    std::string helpers;
    for (int pid : descendants(self)) {
        const std::uint64_t kib = rss_kib(pid);
        total += kib;
        helpers += fmt::format("  {:<28} {:>8.1f} MiB\n", process_name(pid), kib / 1024.0);
    }
    std::printf("%s\n  %-28s %8.1f MiB  (heap and stacks %.1f, mapped files %.1f)\n%s  %-28s %8.1f MiB  (%.2fx the headless agent)\n",
                phase.c_str(), "agent", agent / 1024.0, status_kib(self, "RssAnon") / 1024.0,
                status_kib(self, "RssFile") / 1024.0, helpers.c_str(), "total", total / 1024.0,
                headless_kib ? static_cast<double>(total) / static_cast<double>(headless_kib) : 0.0);
    return total;
}

std::uint64_t headless_figure(const std::string& program, const fs::path& root) {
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
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const std::uint64_t kib = rss_kib(agent->pid());
    agent->signal(SIGTERM);
    agent->wait_for(std::chrono::seconds(20));
    std::printf("headless agent, idle (anchor)\n  %-28s %8.1f MiB\n", "agent", kib / 1024.0);
    return kib;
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

#ifdef QELT_REPO_DIR
    const std::string headless = argc > 1 ? argv[1] : std::string(QELT_REPO_DIR) + "/build/release/quorvane";
#else
    const std::string headless = argc > 1 ? argv[1] : std::string("build/release/quorvane");
#endif
    const std::uint64_t anchor = headless_figure(headless, base / "headless-root");

    quorvane::ui::gtk::prepare_display_environment();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::puts("desktop_memory_bench: the display could not be opened");
        return 0;
    }
    auto* runtime = new boost::asio::io_context();
    auto made = qelt_core::daemon::new_daemon_handle(runtime->get_executor(), base / "desktop-root", false);
    auto* ui = new quorvane::ui::Ui{base / "desktop-root", std::move(made.status), std::move(made.commands), {}};
    boost::asio::co_spawn(*runtime, qelt_core::daemon::daemon_main_loop(std::move(made.handle)), boost::asio::detached);
    for (int i = 0; i < 2; ++i) std::thread([runtime] { runtime->run(); }).detach();
    static const auto context = quorvane::app_context::generate_context(quorvane::app_context::embedded_web_assets());
    auto* shell = new quorvane::ui::gtk::Shell(*ui, context);
    shell->set_last_window_closed([] {});  // the bench goes on measuring after the close
    auto tray = quorvane::ui::gtk::Tray::create(*shell);
    quorvane::ui::StatusEventSink sink;
    sink.emit_status = [shell](const std::string& json) { shell->emit_status(json); };
    sink.refresh_tray_menu = [shell] { shell->post([shell] { shell->refresh_tray(); }); };
    boost::asio::co_spawn(shell->tasks(), quorvane::ui::status_event_task(ui->status_watch, true, std::move(sink)),
                          boost::asio::detached);

    pump_for(std::chrono::seconds(8));
    const std::uint64_t tray_only = report("desktop agent, idle with the tray only", anchor);
    shell->open_setup_window();
    pump_for(std::chrono::seconds(10));
    report("desktop agent, setup window open", anchor);
    shell->close_setup_window();
    pump_for(std::chrono::seconds(10));
    const std::uint64_t closed = report("desktop agent, after closing the setup window", anchor);
    // The two figures the desktop is held to: the tray alone against the headless agent, and
    // the agent with every window closed against the tray alone.
    std::printf("ratio tray only / headless agent: %.2f\n", anchor ? double(tray_only) / double(anchor) : 0.0);
    std::printf("ratio windows closed / tray only: %.2f\n", tray_only ? double(closed) / double(tray_only) : 0.0);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(base, ec);
    ::_exit(0);  // the daemon and the shell end with the process, as in the agent itself
}

#endif
