/*
 * Asks the control plane for the latest version and passes it on only when it is higher than the
 * running one. The text is returned as received; its strict form is checked during staging.
 */
#include "update/version_check.hpp"

#include "control/requests.hpp"
#include "update/version.hpp"

namespace qelt_core::update {

boost::asio::awaitable<Result<std::optional<std::string>>> check_latest_version(const control::ControlClient& client) {
    auto fetching = control::fetch_latest_version(client);
    auto latest = co_await std::move(fetching);
    if (!latest) co_return fail(std::move(latest.error()));
    if (!is_newer_version(latest->latest_version, QELT_VERSION)) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(latest->latest_version));
}

}  // namespace qelt_core::update
