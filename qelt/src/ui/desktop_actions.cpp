/*
 * Hands web addresses and folders to xdg-open, switches the start at login through systemctl, and
 * starts the uninstall through systemd-run. An address must pass is_web_url before xdg-open gets
 * it, and a sign-in address must first share its host with a control-plane address. Folder paths
 * go to xdg-open without that check. A folder that cannot be shown ends in the log, while the
 * login and uninstall calls return their errors to the caller.
 */
#include "ui/desktop_actions.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/directories.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "lifecycle/commands.hpp"
#include "lifecycle/names.hpp"
#include "lifecycle/user_service.hpp"
#include "system/process.hpp"
#include "ui/ui_state.hpp"

namespace quorvane::ui {

namespace fs = std::filesystem;
namespace log = qelt_core::log;
using qelt_core::CoreError;

namespace {



qelt_core::Status start_xdg_open(const std::string& target) {
    qelt_core::system::ProcessSpec spec;
    spec.program = "xdg-open";
    spec.args = {target};
    spec.stdin_null = true;
    return qelt_core::system::spawn_detached(std::move(spec));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, so the result does not depend on the locale; other bytes must match
        // exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string control_web_address() { return qelt_core::control_url(); }

bool is_web_url(std::string_view url) {
    const auto marker = url.find("://");
    if (marker == std::string_view::npos) return false;
    const std::string_view scheme = url.substr(0, marker);
    if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return false;
    return marker + 3 < url.size();
}

void open_url(std::string_view url) {
    if (!is_web_url(url)) {
        log::warn(kWindowsTarget, "refusing to open a non-web URL", {log::field("url", std::string(url))});
        return;
    }
    (void)start_xdg_open(std::string(url));
}

std::optional<std::string> https_host(std::string_view url) {
    constexpr std::string_view prefix = "https://";
    if (!url.starts_with(prefix)) return std::nullopt;
    std::string_view rest = url.substr(prefix.size());
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
    return std::string(rest);
}

bool same_https_host(std::string_view a, std::string_view b) {
    const auto first = https_host(a);
    const auto second = https_host(b);
    // Both must be present, since two empty optionals would otherwise compare equal. The texts are
    // compared exactly: "h" and "h:443" differ, and so do "h" and "H".
    return first && second && *first == *second;
}

void open_verification_url(std::string_view url) {
    if (same_https_host(url, control_web_address()) || same_https_host(url, qelt_core::kDefaultControlUrl)) open_url(url);
}

void reveal_in_folder(const fs::path& file) {
    // "/var/log/a.txt" gives "/var/log". The root is its own parent, and a bare name has none, so
    // both are passed on unchanged.
    fs::path folder = file.has_parent_path() && file.parent_path() != file ? file.parent_path() : file;
    if (auto started = start_xdg_open(folder.string()); !started) {
        log::warn(kWindowsTarget, "could not show the file",
                  {log::field("file", file.string()), log::field("error", started.error().text())});
    }
}

void open_logs_folder(const fs::path& data_root) {
    const fs::path dir = qelt_core::logs_dir(data_root);
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    if (auto started = start_xdg_open(dir.string()); !started) {
        log::warn(kWindowsTarget, "could not open the folder",
                  {log::field("dir", dir.string()), log::field("error", started.error().text())});
    }
}

qelt_core::Result<bool> is_run_at_login() { return qelt_core::lifecycle::is_user_service_enabled(); }

qelt_core::Status set_login_start(bool enabled) {
    // Without "--now", systemctl changes only what happens at the next login; a running service is
    // neither started nor stopped.
    return qelt_core::lifecycle::run_systemctl_user({enabled ? "enable" : "disable", "--quiet", std::string(qelt_core::lifecycle::kUnitName)});
}

qelt_core::Result<fs::path> uninstall_executable(const fs::path& data_root) {
    const fs::path installed = qelt_core::installed_executable_path(data_root);
    std::error_code ec;
    // status follows links, so a link to a regular file counts. With ec passed, a missing file
    // gives a status instead of an exception.
    if (fs::is_regular_file(fs::status(installed, ec))) return installed;
    // A successful read clears ec, so an error left by the check above does not count as a failure
    // here.
    fs::path running = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return qelt_core::fail(CoreError::io(ec));
    return running;
}

qelt_core::Status spawn_detached_uninstall(const fs::path& data_root) {
    auto executable = uninstall_executable(data_root);
    if (!executable) return qelt_core::fail(std::move(executable.error()));
    qelt_core::system::ProcessSpec spec;
    spec.program = "systemd-run";
    // A transient service takes its environment from the service manager, not from this process,
    // so the data root is passed explicitly. "--collect" lets the unit be unloaded even after it
    // failed.
    spec.args = {"--user",
                 "--collect",
                 "--quiet",
                 fmt::format("--setenv={}={}", qelt_core::kRootEnv, data_root.string()),
                 "--setenv=APPIMAGE_EXTRACT_AND_RUN=1",
                 executable->string(),
                 "uninstall"};
    spec.stdin_null = true;
    // The tool's own words say why the service manager refused; the page shows them.
    spec.stderr_to = qelt_core::system::Redirect::to_stdout();
    // systemd-run only hands the unit to the service manager, which answers at once.
    auto ran = qelt_core::system::run_captured(std::move(spec), std::chrono::minutes(2), 4096);
    if (!ran) {
        return qelt_core::fail(CoreError::message(
            fmt::format("the uninstall could not be started outside the agent's service: {}", ran.error().text())));
    }
    // Tested before the exit status, so that a timeout gets its own message.
    if (ran->timed_out)
        return qelt_core::fail(CoreError::message("the uninstall could not be started: systemd-run did not answer"));
    if (!ran->status.success()) {
        // Trailing blanks are cut so that the reason sits neatly in parentheses; if nothing is
        // left, the parentheses are dropped too.
        std::string reason = ran->output;
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ' || reason.back() == '\r')) reason.pop_back();
        std::string text = fmt::format("the uninstall could not be started: systemd-run exited with {}",
                                       qelt_core::lifecycle::describe_exit(ran->status));
        if (!reason.empty()) text += fmt::format(" ({})", reason);
        return qelt_core::fail(CoreError::message(std::move(text)));
    }
    // Success means that the unit was handed over, not that the uninstall has finished.
    return {};
}

}  // namespace quorvane::ui
