#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli.hpp"
#include "foundation/error.hpp"
#include "register.hpp"

// The program entry's decisions, apart from main() so that tests can drive them.
namespace quorvane {

inline constexpr std::string_view kEntryTarget = "quorvane";
inline constexpr std::string_view kAgentLogUnavailable = "agent.log can't be opened; logging to the console only";

// Where a role's log events go.
struct LoggingPlan {
    bool to_file = false;        // also append to logs/agent.log
    bool console_to_stderr = true;  // client commands keep standard output for their results
};

// `run` logs to the console and the file; a plain start to the file only when the installed
// copy exists; every other command to standard error only.
LoggingPlan logging_plan(const std::optional<CliCommand>& command, const std::filesystem::path& root);

// Installs the process's logging once: the filter from QELT_LOG, the console, the problem
// capture layer and, when planned, logs/agent.log. A log file that can't be opened is
// warned about and the start goes on with the console alone.
void set_up_logging(const LoggingPlan& plan, const std::filesystem::path& root);

// The application image to install from, or none when there is none or it is the installed
// copy itself (compared component by component, nothing resolved on the file system).
std::optional<std::filesystem::path> appimage_install_source(const std::optional<std::filesystem::path>& appimage,
                                                             const std::filesystem::path& installed);

// One client command to its end, on the calling runtime. Its result lines go to `out`, its
// warnings to `err`; the final error line is the caller's to print.
boost::asio::awaitable<qelt_core::Result<ExitStatus>> cli_command(CliCommand command, std::filesystem::path root,
                                                                  std::ostream& out, std::ostream& err);

// Whether any agent answers on the data root's control socket (any reply counts).
boost::asio::awaitable<bool> probe_running_agent(std::filesystem::path root);

// Runs a client command on a runtime of its own and prints its failure: the exit status.
int run_client_command(CliCommand command, const std::filesystem::path& root);

// Runs the agent daemon in this process, headless, until it ends: the exit status.
int run_headless_agent(const std::filesystem::path& root);
// `run`: the desktop application in the desktop edition, the headless agent otherwise.
int run_agent(const std::filesystem::path& root);

// The self-install from an application image: stops an agent of an existing installed copy,
// copies the image into place and starts the user service; the exit status.
int install_from_image(const std::filesystem::path& source, const std::filesystem::path& root);

// A start without a subcommand: the self-install when started from another application image;
// else 0 at once when another instance answers, else the legacy migration and the agent.
int plain_start(const std::filesystem::path& root);

// "error: {text}" on standard error; the status 1.
int report_failure(const qelt_core::CoreError& error);
// The line after a failure's error line that tells the user what to change, if any.
std::optional<std::string> failure_hint(const qelt_core::CoreError& error);
// `status` unless standard output could not take what was written to it: then the
// failure is reported on standard error and the status is 1.
int with_output_delivered(int status);

}  // namespace quorvane
