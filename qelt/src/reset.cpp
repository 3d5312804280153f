/*
 * Takes an agent's local state down in a fixed order: check the data root, deregister, stop the
 * agent, remove the session, clear deployed state, then delete the artifact folders. Each optional
 * step depends on the hard or artifacts flag. Deregistering and deleting folders only warn on err
 * and let the reset go on, while a refused data root or a session that can't be removed ends the
 * command with that error.
 */
#include "reset.hpp"

#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "control/client.hpp"
#include "control/requests.hpp"
#include "foundation/paths.hpp"
#include "lifecycle/data_root_guard.hpp"
#include "onboard/session_file.hpp"
#include "register.hpp"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Deregisters while the agent still runs, so that the control plane hears of it first.
boost::asio::awaitable<void> deregister_stored_device(const fs::path& root, std::ostream& err) {
    // The result has two layers: an error means the session could not be read, and an empty value
    // means none is stored, which ends quietly below.
    auto loaded = qelt_core::onboard::load_session(root);
    if (!loaded) {
        err << fmt::format("warning: session unreadable ({}); resetting anyway\n", loaded.error().text()) << std::flush;
        co_return;
    }
    if (!*loaded) co_return;
    const auto client =
        qelt_core::control::new_control_client(co_await boost::asio::this_coro::executor, (*loaded)->identity);
    auto deregister = qelt_core::control::deregister_device(client);
    auto gone = co_await std::move(deregister);
    if (!gone)
        err << fmt::format("warning: deregister failed ({}); removing local session anyway\n", gone.error().text())
            << std::flush;
}

void remove_artifact_folders(const fs::path& root, std::ostream& out, std::ostream& err) {
    for (const fs::path& folder : {qelt_core::engines_dir(root), qelt_core::models_dir(root)}) {
        // With the error_code overload a failed removal doesn't throw, so the second folder is
        // still tried after the first one fails.
        std::error_code ec;
        const auto removed = fs::remove_all(folder, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) continue;
            err << fmt::format("warning: could not remove {}: {}\n", folder.string(),
                               qelt_core::IoError::from_code(ec).text())
                << std::flush;
            continue;
        }
        // The count is 0 when the folder was not there, so only a real removal is announced.
        if (removed > 0) out << fmt::format("removed {}\n", folder.string()) << std::flush;
    }
}

}  // namespace

boost::asio::awaitable<qelt_core::Status> run_reset(fs::path root, bool hard, bool artifacts, std::ostream& out,
                                                    std::ostream& err, StopTimings stop) {
    // Refused before anything happens: the folders go with everything in them.
    if (artifacts) {
        auto removable = qelt_core::lifecycle::check_removable_data_root(root);
        if (!removable) co_return qelt_core::fail(std::move(removable.error()));
        // From here on every step works on the path the check returned, not on the one passed in.
        root = *removable;
    }
    if (hard) {
        auto deregister = deregister_stored_device(root, err);
        co_await std::move(deregister);
    }
    auto stopping = stop_agent(root, err, stop);
    co_await std::move(stopping);
    if (hard) {
        // Returning here leaves the deployed state and the artifact folders as they are, although
        // the stop has already been requested.
        if (auto removed = qelt_core::onboard::remove_session(root); !removed) co_return removed;
    }
    clear_deployed_state(root, err);
    if (artifacts) remove_artifact_folders(root, out, err);
    out << (hard ? "reset (hard): deregistered and session removed\n"
                 : "reset: deployed state cleared, session kept; restart the agent to continue\n")
        << std::flush;
    co_return qelt_core::Status{};
}

}  // namespace quorvane
