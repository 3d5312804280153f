#include "uninstall.hpp"

#include <optional>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "control/client.hpp"
#include "control/requests.hpp"
#include "foundation/blocking.hpp"
#include "lifecycle/data_root_guard.hpp"
#include "lifecycle/user_service.hpp"
#include "onboard/session_file.hpp"

namespace quorvane {

namespace fs = std::filesystem;

boost::asio::awaitable<qelt_core::Status> run_uninstall(fs::path root, bool keep_registration, std::ostream& out,
                                                        std::ostream& err, UninstallOptions options) {
    // A root that is no data root is refused before anything changes, service included; a
    // linked root goes as the folder it leads to.
    auto removable = qelt_core::lifecycle::check_removable_data_root(root);
    if (!removable) co_return qelt_core::fail(std::move(removable.error()));
    // The unit and the menu entry are this root's only when the unit runs the agent on it: an
    // uninstall of another root leaves the installed service alone.
    const bool service_is_this_roots = qelt_core::lifecycle::user_unit_names_data_root(root);
    const fs::path given = root;
    root = *removable;

    // The identity is held in memory: the session file goes with the data root before the
    // control plane hears of it.
    std::optional<qelt_core::session::Identity> identity;
    if (!keep_registration) {
        if (auto loaded = qelt_core::onboard::load_session(root); loaded && *loaded) identity = (*loaded)->identity;
    }
    if (service_is_this_roots) (void)qelt_core::lifecycle::uninstall_user_service();
    auto stopping = stop_agent(root, err, options.stop);
    co_await std::move(stopping);

    const auto executor = co_await boost::asio::this_coro::executor;
    auto cleanup = qelt_core::run_blocking(executor, [root, cleanup = options.cleanup]() -> qelt_core::Status {
        qelt_core::lifecycle::remove_installed_files(root, cleanup);
        return {};
    });
    auto cleaned = co_await std::move(cleanup);
    if (!cleaned)
        co_return qelt_core::fail(qelt_core::CoreError::message("uninstall cleanup failed: " + cleaned.error().text()));
    // The link that named the root goes with the folder it led to.
    if (std::error_code ec; fs::is_symlink(fs::symlink_status(given, ec))) fs::remove(given, ec);
    out << "quorvane removed from this device.\n" << std::flush;

    if (identity) {
        out << "Deregistering from Control…\n" << std::flush;
        const auto client = qelt_core::control::new_control_client(executor, std::move(identity));
        auto deregister = qelt_core::control::deregister_device(client);
        auto gone = co_await std::move(deregister);
        if (gone)
            out << "Deregistered from Control.\n" << std::flush;
        else
            err << "warning: could not deregister from Control (" << gone.error().text()
                << "); remove this device in Control\n"
                << std::flush;
    }
    co_return qelt_core::Status{};
}

}  // namespace quorvane
