/*
 * Keeps a map of provider API keys in step with the listed key ids and the current control client,
 * and hands it to a callback after each finished pass. One long-lived loop owns the map; a pass
 * edits it in place through a reference, so an abandoned pass leaves its partial results behind.
 * The loop copes by returning to its top, where a different client empties the map before anything
 * else is fetched. Between passes it sleeps until the next tick or until a watched input changes,
 * and a closed channel ends it.
 */
#include "daemon/cloud_keys.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "control/percent_encode.hpp"
#include "control/replies.hpp"
#include "control/requests.hpp"
#include "foundation/log.hpp"
#include "foundation/watch_race.hpp"

namespace qelt_core::daemon {

using namespace boost::asio::experimental::awaitable_operators;
using control::SharedControlClient;

namespace {

// Paths that settle the key return early. Those that reach the warning have all set `failure`,
// which is why it is read there without a check. A 200 whose body does not parse counts as a
// failure too, so the stored key stays.
boost::asio::awaitable<void> fetch_one_key(const control::ControlClient& client, const std::string& key_id,
                                           ProviderKeyMap& keys) {
    auto reply = co_await control::get_device_resource(client, "/provider-keys/" + control::percent_encode(key_id));
    std::optional<CoreError> failure;
    if (!reply) {
        failure = std::move(reply.error());
    } else if (reply->status() == 200) {
        auto key = co_await control::read_reply_record(*reply, control::parse_key_reply);
        if (key) {
            keys.insert_or_assign(key_id, std::move(key->api_key));
            co_return;
        }
        failure = std::move(key.error());
    } else if (reply->status() == 403 || reply->status() == 404) {
        keys.erase(key_id);
        co_return;
    } else if (reply->status() == 503) {
        co_return;
    } else {
        failure = co_await control::read_error_body(std::move(*reply));
    }
    log::warn(kCloudKeysTarget, "provider key fetch failed; keeping current key", {log::field("error", failure->text())});
}

// The client and the id list are taken by value, so the coroutine frame keeps them alive across
// each suspension. `keys` is a reference and must outlive the pass.
boost::asio::awaitable<void> fetch_listed_keys(SharedControlClient client, std::vector<std::string> key_ids,
                                               ProviderKeyMap& keys) {
    // Leaving before the pruning means that a missing client or identity keeps the map exactly as
    // it was.
    if (!client || !client->identity()) co_return;
    // With keys for a and b and a list of b and c, a is dropped here, then b and c are fetched.
    std::erase_if(keys, [&](const auto& entry) {
        return std::find(key_ids.begin(), key_ids.end(), entry.first) == key_ids.end();
    });
    for (const auto& key_id : key_ids) co_await fetch_one_key(*client, key_id, keys);
}

enum class Wake { Tick, Change, Closed };

// Waits for the refresh tick or a change of any input, checking them in a random order.
boost::asio::awaitable<Wake> wait_tick_or_change(WatchReceiver<routing::Route>& routing,
                                                 WatchReceiver<std::vector<std::string>>& key_ids,
                                                 WatchReceiver<SharedControlClient>& clients, Clock& clock,
                                                 Clock::Instant next_tick) {
    const auto now = clock.now();
    // A tick that is already due gives a zero delay, never a negative one.
    const auto delay = next_tick > now ? next_tick - now : Clock::Duration::zero();
    bool timer_won = false;
    bool changed = false;
    // Both branches race the same four waits in mirrored order, so the timer has index 0 here and
    // 3 below.
    if (coin_flip()) {
        auto first = co_await (clock.sleep_for(delay) || routing.changed() || key_ids.changed() || clients.changed());
        timer_won = first.index() == 0;
        changed = std::visit([](bool value) { return value; }, first);
    } else {
        auto first = co_await (clients.changed() || key_ids.changed() || routing.changed() || clock.sleep_for(delay));
        timer_won = first.index() == 3;
        changed = std::visit([](bool value) { return value; }, first);
    }
    // The timer is tested first because its own value says nothing about a change; for the other
    // three, false means closed.
    if (timer_won) co_return Wake::Tick;
    co_return changed ? Wake::Change : Wake::Closed;
}

}  // namespace

boost::asio::awaitable<FetchOutcome> fetch_provider_key(WatchReceiver<SharedControlClient>& clients,
                                                        const SharedControlClient& in_use,
                                                        const std::vector<std::string>& key_ids,
                                                        ProviderKeyMap& keys) {
    // An empty result means that the fetch finished first; otherwise the value tells a new client
    // (true) from a closed channel (false).
    const auto change = co_await race_with_change(fetch_listed_keys(in_use, key_ids, keys), clients);
    if (!change) co_return FetchOutcome::Finished;
    co_return *change ? FetchOutcome::ClientChanged : FetchOutcome::Closed;
}

}  // namespace qelt_core::daemon

namespace qelt_core::daemon {

boost::asio::awaitable<void> refresh_cloud_keys(WatchReceiver<routing::Route> routing,
                                                WatchReceiver<std::vector<std::string>> key_ids,
                                                WatchReceiver<SharedControlClient> clients,
                                                ResolveCloudRoutes resolve_cloud_routes,
                                                std::shared_ptr<Clock> clock) {
    ProviderKeyMap keys;
    SharedControlClient in_use = clients.borrow_and_update();
    auto next_tick = clock->now() + kCloudKeyRefresh;
    for (;;) {
        // A new client starts from an empty map, published at once, so that keys fetched for
        // the previous client never go out with the new one.
        if (SharedControlClient current = clients.borrow_and_update(); current != in_use) {
            keys.clear();
            in_use = std::move(current);
            resolve_cloud_routes(routing.borrow(), in_use, keys);
        }
        // The list is marked seen before the fetch, so an edit made during the pass still wakes
        // the wait below.
        const std::vector<std::string> listed = key_ids.borrow_and_update();

        const FetchOutcome outcome = co_await fetch_provider_key(clients, in_use, listed, keys);
        if (outcome == FetchOutcome::Closed) co_return;
        if (outcome == FetchOutcome::ClientChanged) continue;
        // The client may have been replaced just as the pass ended. Marking it seen here loses
        // nothing, since the top of the loop compares pointers.
        if (clients.borrow_and_update() != in_use) continue;
        resolve_cloud_routes(routing.borrow_and_update(), in_use, keys);

        const Wake wake = co_await wait_tick_or_change(routing, key_ids, clients, *clock, next_tick);
        if (wake == Wake::Closed) co_return;
        // Advances from the due time, not from now: a change at 250 s refreshes at once and leaves
        // the tick at 600 s, with 1200 s after it.
        if (wake == Wake::Tick) next_tick += kCloudKeyRefresh;
    }
}

}  // namespace qelt_core::daemon
