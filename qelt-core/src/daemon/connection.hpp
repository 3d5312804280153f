#pragma once

// The daemon's supervision of its bus session: opening it with the inbox subscription,
// reconnecting on the reconnect tick with back-off, announcing the device online and offline,
// and asking the control plane whether it still knows the device after a failed attempt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desired/records.hpp"
#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "session/session_record.hpp"
#include "transport/bus.hpp"
#include "transport/zenoh/backoff.hpp"

namespace qelt_core::daemon {

// The coroutines below take values, except the connection, which the daemon owns and which
// must outlive the await.

inline constexpr std::chrono::seconds kReconnectPeriod{30};
inline constexpr std::chrono::seconds kReconnectInitialDelay{2};
inline constexpr std::chrono::seconds kReconnectMaxDelay{30};
// A connection held this long proves the bus well: the back-off starts over when it ends.
inline constexpr std::chrono::seconds kReconnectStableAfter{30};
inline constexpr std::chrono::seconds kOfflineAnnounceLimit{3};

// The reconnect timer: a 30 s period whose next tick can be moved by the back-off.
struct ReconnectTick {
    Clock::Instant next_due{};  // the first tick is due at once
    Clock::Duration period = kReconnectPeriod;

    bool due(Clock::Instant now) const { return now >= next_due; }
    // Called when the tick has been taken: the regular period resumes from now.
    void taken(Clock::Instant now) { next_due = now + period; }
};

// The link changes of the held session: the session raises them from its own strand; the
// daemon loop, which they wake, takes them. The session reconnects by itself, so a restored
// link is the loop's cue to announce the device again.
class LinkChanges {
public:
    void raise(transport::zenoh::LinkState state);
    // Whether a change is waiting; taking it clears it.
    bool pending() const { return pending_.load(); }
    bool take() { return pending_.exchange(false); }
    // How many times a link came up, the first one of each session included.
    std::uint64_t ups() const { return ups_.load(); }
    void on_raise(std::function<void()> wake);

private:
    std::atomic<bool> pending_{false};
    std::atomic<std::uint64_t> ups_{0};
    std::mutex mutex_;
    std::function<void()> wake_;
};

// The three values of a connection attempt: all present, or all absent.
struct OpenedTransport {
    std::shared_ptr<transport::zenoh::Subscriber> inbox;
    std::optional<transport::Transport> publisher;
    std::optional<transport::Transport> transport;
};

// The daemon's connection state, owned by the daemon task alone.
struct BusConnection {
    std::shared_ptr<transport::zenoh::Subscriber> inbox;
    std::optional<transport::Transport> publisher;
    std::optional<transport::Transport> transport;  // present: the agent is connected
    ReconnectTick tick;
    // Steps of 2 s doubling to 30 s, each wait drawn at random within its step.
    transport::zenoh::ReconnectBackoff backoff{{kReconnectInitialDelay, kReconnectMaxDelay, kReconnectStableAfter}};
    // When the current run of failed attempts began; cleared by a successful open. Held here
    // rather than process-wide: one daemon owns one bus connection.
    std::optional<Clock::Instant> outage_started;
    std::shared_ptr<Clock> clock = system_clock();
    // Options of every session opened (clock, time-outs; tests add a CA for TLS routers).
    transport::zenoh::SessionOptions session_options;
    std::optional<std::string> tls_root_ca;
    std::shared_ptr<LinkChanges> link_changes = std::make_shared<LinkChanges>();

    // A transport is held (the reconnect tick then leaves the bus alone).
    bool connected() const { return transport.has_value(); }
    // A transport is held and its link to a router is up at this moment.
    bool link_up() const { return transport::bus_link_up(transport); }
};

// After every connection attempt, and when a held connection is given up. Connected: the
// connection's start is noted; the timer is left alone. Otherwise the next tick is moved to
// now plus the back-off's next wait (within 2, 4, 8, 16, 30, 30 ... s). The steps start over
// only once a connection has been held for 30 s: one that ends sooner counts as a failed attempt.
void advance_reconnect_backoff(bool connected, ReconnectTick& tick, transport::zenoh::ReconnectBackoff& backoff,
                               Clock::Instant now);

// Time since the first failed open of the current outage, starting the clock when unset.
Clock::Duration bus_outage_elapsed(BusConnection& connection);

// The model status announced for one pipeline of the desired state.
transport::ModelStatusMessage serving_status_of(const desired::PipelineEntry& entry);

// Opens the session and the inbox subscription for the session's device.
boost::asio::awaitable<OpenedTransport> open_transport(BusConnection& connection,
                                                      std::optional<session::Session> session);

// Publishes "online" and the status of every pipeline, then calls `resubmit` so that the
// engines are applied again after each (re)connection. Publication failures are dropped.
boost::asio::awaitable<void> announce_online(std::optional<transport::Transport> publisher,
                                             std::vector<desired::PipelineEntry> pipelines,
                                             std::function<boost::asio::awaitable<void>()> resubmit);

// Publishes "offline" (at most 3 s), then closes the session.
boost::asio::awaitable<void> announce_offline_and_close(transport::Transport transport);

// Drops a held transport (offline first), opens again, announces online when connected and
// advances the back-off.
boost::asio::awaitable<void> reconnect_transport(BusConnection& connection,
                                                 std::optional<session::Session> session,
                                                 std::vector<desired::PipelineEntry> pipelines,
                                                 std::function<boost::asio::awaitable<void>()> resubmit);

// Only without a transport and with a session: fetches the model catalogue; a control-api
// refusal with 401, 403 or 404 means the control plane no longer knows this device, and
// `warn_device_unknown` is called. Answers whether the device is unknown.
boost::asio::awaitable<bool> probe_registration_on_connect(
    bool without_transport, bool has_session,
    std::function<boost::asio::awaitable<Status>()> fetch_available_models,
    std::function<void()> warn_device_unknown);

}  // namespace qelt_core::daemon
