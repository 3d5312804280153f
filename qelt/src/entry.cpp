/*
 * Turns a parsed command line into an exit status and decides where log events go. Client commands
 * pass through run_client_command, which drives the cli_command coroutine to its end with
 * block_on. A plain start either installs from an application image, ends because an agent already
 * answers, or becomes the agent itself. Failures travel upwards as CoreError values until
 * report_failure prints them and yields 1. Logging has to be set up before the runners so that
 * their events have somewhere to go, and with_output_delivered comes last for a client command
 * because it judges everything written before it.
 */
#include "entry.hpp"

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent_client.hpp"
#include "daemon/run.hpp"
#include "foundation/directories.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "lifecycle/install_copy.hpp"
#include "lifecycle/migration.hpp"
#include "lifecycle/names.hpp"
#include "models.hpp"
#include "reset.hpp"
#include "runtime.hpp"
#include "serve.hpp"
#include "service.hpp"
#include "status.hpp"
#include "telemetry/health_layer.hpp"
#include "uninstall.hpp"
#include "update.hpp"
#if QELT_DESKTOP
#include "ui/gtk/app.hpp"
#endif

namespace quorvane {

namespace fs = std::filesystem;
using qelt_core::CoreError;
using qelt_core::Result;

namespace {

// Passed to runtime_threads wherever a coroutine is blocked on here, except for the status
// command, which gets a single thread.
constexpr unsigned kClientThreads = 4;

// A path's components as the comparison of the install source sees them: repeated and
// trailing separators and "." components dropped, ".." kept as written.
std::vector<std::string> comparable_components(const fs::path& path, bool& absolute) {
    const std::string& text = path.native();
    // Reported apart from the parts because the split loses the leading slash: "/a/b" and "a/b"
    // both give a, b.
    absolute = !text.empty() && text.front() == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Once no slash is left, find returns npos and min cuts it back to the length, so the last
        // piece ends with the text and the next start lies past it, which ends the loop.
        // "/opt//x/./y/" gives opt, x, y.
        const std::size_t end = std::min(text.find('/', start), text.size());
        std::string part = text.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// A plain function, not a coroutine: it picks an awaitable and returns it unstarted. The local
// action is gone by the time that awaitable runs, so nothing handed on may point into it; the
// model names are moved out for the callee. The json flag reaches only the two listings.
boost::asio::awaitable<qelt_core::Status> run_models(cli::Models models, fs::path root, std::ostream& out) {
    ModelsAction action = models.action.value_or(cli::ModelsList{});
    if (auto* deploy = std::get_if<cli::ModelsDeploy>(&action))
        return run_models_deploy(std::move(root), std::move(deploy->model), deploy->wait, out);
    if (auto* remove = std::get_if<cli::ModelsRemove>(&action))
        return run_models_remove(std::move(root), std::move(remove->model), out);
    if (std::holds_alternative<cli::ModelsAvailable>(action)) return run_models_available(std::move(root), models.json, out);
    return run_models_list(std::move(root), models.json, out);
}

// Whether or not the agent stopped in time, the install goes on; the stop says so itself.
boost::asio::awaitable<bool> stop_agent_before_install(fs::path root) {
    // The stop's messages go to standard error, and its result is dropped.
    auto stopping = stop_agent(std::move(root), std::cerr);
    co_await std::move(stopping);
    co_return true;
}

// For commands that only succeed or fail: success becomes 0, and an error stays an error so that
// run_client_command can print it and return 1.
Result<ExitStatus> exit_status_of(qelt_core::Status status) {
    if (!status) return qelt_core::fail(std::move(status.error()));
    return ExitStatus{0};
}

}  // namespace

// The choice has a side effect later: to_file makes set_up_logging create the data folders, so a
// plain start with no installed copy leaves the data root untouched at that point.
LoggingPlan logging_plan(const std::optional<CliCommand>& command, const fs::path& root) {
    if (!command) return LoggingPlan{.to_file = installed_copy_exists(root), .console_to_stderr = false};
    if (std::holds_alternative<cli::Run>(*command)) return LoggingPlan{.to_file = true, .console_to_stderr = false};
    return LoggingPlan{.to_file = false, .console_to_stderr = true};
}

void set_up_logging(const LoggingPlan& plan, const fs::path& root) {
    qelt_core::log::Options options;
    options.console = true;
    options.console_to_stderr = plan.console_to_stderr;
    if (plan.to_file) {
        // Owner-only whoever comes first: the log may name devices and errors that are
        // nobody else's business. The open below tells whether the folder is usable.
        (void)qelt_core::create_dir_all(root, 0700);
        (void)qelt_core::create_dir_all(qelt_core::logs_dir(root), 0700);
        options.file = qelt_core::agent_log_path(root);
    }
    // The warning below has to wait for this call, since it is itself a log event and needs the
    // console output that is set up here. A file that could not be opened shows up in the outcome
    // and does not stop the start.
    const auto outcome = qelt_core::log::init_outputs(options);
    qelt_core::telemetry::install_health_layer();
    if (plan.to_file && !outcome.file_opened)
        qelt_core::log::warn(kEntryTarget, kAgentLogUnavailable, {qelt_core::log::field("error", outcome.file_error)});
}

std::optional<fs::path> appimage_install_source(const std::optional<fs::path>& appimage, const fs::path& installed) {
    if (!appimage) return std::nullopt;
    // Identical spellings need no splitting; the component comparison below is for paths that
    // differ only in form.
    if (appimage->native() == installed.native()) return std::nullopt;
    bool image_absolute = false;
    bool installed_absolute = false;
    const auto image_parts = comparable_components(*appimage, image_absolute);
    const auto installed_parts = comparable_components(installed, installed_absolute);
    // With an installed path of "/d/bin/q", an image given as "/d//bin/./q" yields the same parts
    // and so no install source. The absolute flags must agree too, or the relative "d/bin/q" would
    // pass for the same file.
    if (image_absolute == installed_absolute && image_parts == installed_parts) return std::nullopt;
    return appimage;
}

// The command and root are taken by value and so live in the coroutine frame across every
// suspension. The two streams are references and must outlive the awaitable. Setup and register
// supply their own exit status; the other client commands go through exit_status_of.
boost::asio::awaitable<Result<ExitStatus>> cli_command(CliCommand command, fs::path root, std::ostream& out,
                                                       std::ostream& err) {
    if (auto* setup = std::get_if<cli::Setup>(&command)) {
        auto run = run_setup(std::move(*setup), std::move(root), out, err);
        co_return co_await std::move(run);
    }
    if (auto* registration = std::get_if<cli::Register>(&command)) {
        auto run = run_register(std::move(*registration), std::move(root), out, err);
        co_return co_await std::move(run);
    }
    if (auto* status = std::get_if<cli::Status>(&command)) {
        auto run = run_status(status->json, std::move(status->diagnostics), std::move(root), out, status->force);
        co_return exit_status_of(co_await std::move(run));
    }
    if (auto* update = std::get_if<cli::Update>(&command)) {
        auto run = run_update(std::move(root), update->check, out);
        co_return exit_status_of(co_await std::move(run));
    }
    // main dispatches these two before it reaches run_client_command, so arriving here is reported
    // as an internal error.
    if (std::holds_alternative<cli::Run>(command) || std::holds_alternative<cli::SelfCheck>(command))
        co_return qelt_core::fail(CoreError::message("internal error: entered unreachable code: handled in main"));
    if (auto* serve = std::get_if<cli::Serve>(&command)) {
        auto run = run_serve(std::move(root), std::move(serve->model), serve->stop, out);
        co_return exit_status_of(co_await std::move(run));
    }
    if (auto* models = std::get_if<cli::Models>(&command)) {
        auto run = run_models(std::move(*models), std::move(root), out);
        co_return exit_status_of(co_await std::move(run));
    }
    if (const auto* reset = std::get_if<cli::Reset>(&command)) {
        auto run = run_reset(std::move(root), reset->hard, reset->artifacts, out, err);
        co_return exit_status_of(co_await std::move(run));
    }
    if (const auto* service = std::get_if<cli::Service>(&command)) co_return exit_status_of(run_service(root, service->action));
    // Uninstall is the one alternative left. A command added to the variant needs its own branch
    // above, or std::get throws std::bad_variant_access here.
    const auto& uninstall = std::get<cli::Uninstall>(command);
    auto run = run_uninstall(std::move(root), uninstall.keep_registration, out, err);
    co_return exit_status_of(co_await std::move(run));
}

// A failed request of whatever kind counts as no agent; the error itself is discarded.
boost::asio::awaitable<bool> probe_running_agent(fs::path root) {
    auto exchange = agent_request(std::move(root), qelt_core::ipc::request::Status{});
    auto reply = co_await std::move(exchange);
    co_return reply.has_value();
}

// The hint hangs on this exact wording in the error text; a resolver failure phrased otherwise
// gets no hint.
std::optional<std::string> failure_hint(const CoreError& error) {
    // The built-in control plane only names the product's own; a device of an organisation
    // with its own control plane must be pointed at it.
    if (error.text().find("Couldn't resolve host name") == std::string::npos) return std::nullopt;
    return fmt::format("hint: the control plane's host name did not resolve; set {} to your organisation's "
                       "control plane (now {})",
                       qelt_core::kApiBaseEnv, qelt_core::api_base());
}

// Standard output is flushed first so that results already produced appear ahead of the error when
// both streams share a terminal.
int report_failure(const CoreError& error) {
    std::cout.flush();
    std::fputs(fmt::format("error: {}\n", error.text()).c_str(), stderr);
    if (auto hint = failure_hint(error)) std::fputs((*hint + "\n").c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

int with_output_delivered(int status) {
    std::cout.flush();
    // Both layers are checked, because text may have been written through std::cout or directly
    // through stdio, as main does for help and version. ferror also catches a write that failed
    // earlier, even if this flush succeeds.
    const bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!failed) return status;
    // Output that never arrived must not look like success to a script reading it.
    const int cause = errno;
    // The cause was saved before this point because formatting and writing may change errno.
    std::fputs(fmt::format("error: failed writing to standard output: {}\n", std::strerror(cause)).c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

int run_client_command(CliCommand command, const fs::path& root) {
    // The status is one exchange on the control socket and a page of text: a thread of its
    // own would only cost the command its start-up.
    const unsigned threads = std::holds_alternative<cli::Status>(command) ? 1 : runtime_threads(kClientThreads);
    // Two layers can fail: the outer result belongs to block_on, the inner one to the command.
    // Each ends in report_failure, and only when both hold a value is the command's own status
    // used.
    auto outcome = block_on(cli_command(std::move(command), root, std::cout, std::cerr), threads);
    if (!outcome) return with_output_delivered(report_failure(outcome.error()));
    if (!*outcome) return with_output_delivered(report_failure(outcome->error()));
    return with_output_delivered(**outcome);
}

int run_agent(const fs::path& root) {
#if QELT_DESKTOP
    // The migration runs before the interface takes over this thread, so the agent starts on the
    // migrated state.
    qelt_core::lifecycle::migrate_legacy_install(/*headless=*/false);
    auto failed = ui::gtk::run_ui(root);
    std::cout.flush();
    if (!failed) return report_failure(failed.error());
    return 0;
#else
    return run_headless_agent(root);
#endif
}

int run_headless_agent(const fs::path& root) {
    qelt_core::lifecycle::migrate_legacy_install(/*headless=*/false);
    auto ended = qelt_core::daemon::run_daemon_to_end(root, /*headless=*/true);
    std::cout.flush();
    if (!ended) return report_failure(ended.error());
    return 0;
}

int install_from_image(const fs::path& source, const fs::path& root) {
    if (installed_copy_exists(root)) {
        // The old agent must let go of the installed executable and its socket first.
        auto stopped = block_on(stop_agent_before_install(root), runtime_threads(kClientThreads));
        // Only a failure of block_on itself ends the install here; the coroutine's value is true
        // whatever the stop achieved.
        if (!stopped) return report_failure(stopped.error());
    }
    if (auto installed = qelt_core::lifecycle::install_binary(source, root, /*headless=*/false); !installed)
        return report_failure(installed.error());
    std::cout << fmt::format("{} installed and starting.\n", qelt_core::lifecycle::kProductName) << std::flush;
    return 0;
}

int plain_start(const fs::path& root) {
    // An empty APPIMAGE names no image: it would otherwise be "copied" from the working folder.
    std::optional<fs::path> appimage;
    if (const char* value = std::getenv("APPIMAGE"); value && *value) appimage = fs::path(value);
    // This comes before the probe on purpose: a new image must install even while an agent is
    // running, and a probe made first would end the start with 0. Started from the installed copy,
    // there is no source and the start goes on to the probe.
    if (auto source = appimage_install_source(appimage, qelt_core::installed_executable_path(root)))
        return install_from_image(*source, root);
    auto answered = block_on(probe_running_agent(root), runtime_threads(kClientThreads));
    if (!answered) return report_failure(answered.error());
    if (*answered) return 0;  // another instance owns the agent
    return run_agent(root);
}

}  // namespace quorvane
