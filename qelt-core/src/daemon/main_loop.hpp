#pragma once

// The body of the daemon task: the start-up, the connection steps that need the running
// state, thirteen event sources served one at a time from a random starting source each turn,
// and the fixed shutdown sequence.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/handle.hpp"
#include "foundation/error.hpp"
#include "reconciler/jobs.hpp"

namespace qelt_core::daemon {

inline constexpr std::chrono::seconds kUpdateCheckPeriod{21600};
inline constexpr std::chrono::seconds kHousekeepingPeriod{5};
inline constexpr std::chrono::seconds kEngineStopLimit{10};
// The shortest time between two reloads of the session (and so between the bus connections
// they make); reloads asked for sooner are taken together once it has passed.
inline constexpr std::chrono::seconds kReloadMinGap{1};

// The sources in the order of the loop's select.
enum class LoopSource : std::uint8_t {
    Interrupt,
    Terminate,
    Hangup,
    Inbox,
    ReconcilerEvents,
    LocalCommands,
    UpdateTimer,
    HousekeepingTimer,
    Detections,
    ServingUsage,
    MetricsTimer,
    LogRecords,
    ReconnectTimer,
};
inline constexpr std::size_t kLoopSourceCount = 13;

// Runs the daemon until a signal, a Shutdown command or a staged update ends it. Ends with an
// error only when the start-up fails, a signal cannot be registered, or committing a staged
// update fails; a committed update replaces the process and does not return.
boost::asio::awaitable<Status> daemon_main_loop(DaemonHandle handle);

// Sends Stop and waits for the reconciler to answer that its engines stopped; false at once
// when the reconciler is gone or drops the request. The caller bounds the wait.
boost::asio::awaitable<bool> request_engine_stop(const reconciler::JobSender& jobs);

}  // namespace qelt_core::daemon
