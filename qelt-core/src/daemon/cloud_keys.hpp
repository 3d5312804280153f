#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "desired/records.hpp"
#include "foundation/clock.hpp"
#include "foundation/watch.hpp"

// The daemon task that fetches the cloud provider keys that the routing policy names and hands
// them to the serving gateway.
namespace qelt_core::daemon {

inline constexpr std::string_view kCloudKeysTarget = "qelt_core::daemon::cloud_keys";
inline constexpr std::chrono::seconds kCloudKeyRefresh{600};

// Key id to provider API key: the last good key of every listed id that has been fetched.
using ProviderKeyMap = std::unordered_map<std::string, std::string>;

// The serving gateway's side: builds its cloud routing state from the routing setting, the
// client and the keys, and publishes it when it changed.
using ResolveCloudRoutes =
    std::function<void(const routing::Route& routing, const control::SharedControlClient& client, const ProviderKeyMap& keys)>;

enum class FetchOutcome { Finished, ClientChanged, Closed };

// One refresh pass over the listed ids, raced against a change of the watched client (checked
// first or second at random): a change abandons the pass, keys already stored staying.
// Without identity nothing is fetched; otherwise ids no longer listed are removed first, then
// each id is fetched in order: 200 stores its key, 403 and 404 remove it, 503 keeps it, and
// anything else keeps it with the warning "provider key fetch failed; keeping current key".
boost::asio::awaitable<FetchOutcome> fetch_provider_key(WatchReceiver<control::SharedControlClient>& clients,
                                                        const control::SharedControlClient& in_use,
                                                        const std::vector<std::string>& key_ids,
                                                        ProviderKeyMap& keys);

// The task body: refreshes at start, every 600 s and on every change of its inputs; returns
// when one of the watched values' channels closes.
boost::asio::awaitable<void> refresh_cloud_keys(WatchReceiver<routing::Route> routing,
                                                WatchReceiver<std::vector<std::string>> key_ids,
                                                WatchReceiver<control::SharedControlClient> clients,
                                                ResolveCloudRoutes resolve_cloud_routes,
                                                std::shared_ptr<Clock> clock);

}  // namespace qelt_core::daemon
