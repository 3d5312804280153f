#pragma once

// The daemon's start-up: the handle the host builds before it spawns the daemon task, and the
// start sequence the main loop awaits before its first turn, with the operations the start-up
// shares with the loop.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/connection.hpp"
#include "daemon/handle.hpp"
#include "daemon/ipc.hpp"
#include "desired/records.hpp"
#include "foundation/error.hpp"
#include "reconciler/jobs.hpp"

namespace qelt_core::daemon {

inline constexpr std::chrono::seconds kLogsJobSpacing{60};

// What the host keeps: its own status reader (which has seen the initial snapshot) and a
// sender of local commands.
struct NewDaemonHandle {
    DaemonHandle handle;
    WatchReceiver<status::StatusSnapshot> status;
    std::shared_ptr<LocalCommandChannel> commands;
};

// The handle with the initial snapshot in its status watch and the local command channel
// (capacity 8) on `executor`. Cannot fail.
NewDaemonHandle new_daemon_handle(const boost::asio::any_io_executor& executor, Root root, bool headless,
                                  DaemonOptions options = {});

// What the start-up hands the main loop beside the DaemonState.
struct BootHandover {
    reconciler::ReconcilerHandle reconciler;
    std::shared_ptr<DetectionChannel> detections;  // its sender went to the reconciler
    BusConnection connection;
    std::filesystem::path running_marker;
    bool previous_run_unclean = false;
    DaemonCells cells;
    // Shared with the serving gateway: the one router and breaker of the process, and the
    // routing inputs besides the policy that the provider-key refresher keeps current.
    std::shared_ptr<routing::Router> router;
    std::shared_ptr<routing::Breaker> breaker;
    std::shared_ptr<WatchSender<routing::SharedServingRoutes>> serving_routes;
    // The serving gateway's usage samples, and whether it listens beyond loopback.
    std::shared_ptr<serve::ServeSampleChannel> usage;
    std::optional<WatchReceiver<bool>> lan_state;
    // Held for the life of the daemon: a second agent on this data root refuses to start.
    std::shared_ptr<const AgentLock> lock;
};

struct Booted {
    DaemonState state;
    BootHandover handover;
};

// The start sequence. Ends with an error only when the data root cannot be prepared, another
// agent holds it, the test-crash marker names this version, or the desired state cannot be
// loaded or saved; every other failure is logged and the daemon starts without that part.
boost::asio::awaitable<Result<Booted>> daemon_boot(DaemonHandle& handle);

// Trims the log folder and measures the free disk, at most once a minute unless forced.
boost::asio::awaitable<void> maintain_logs_dir(DaemonState& state, const DaemonHandle& handle, bool force);

// The model names this device offers to its peers.
boost::asio::awaitable<std::set<std::string>> compute_peer_offers(const desired::DesiredState& desired,
                                                                  const DaemonHandle& handle);

// The origins the serving sections of the installed serving pipelines allow.
std::set<std::string> serving_origins(const desired::DesiredState& desired);

// Hands the reconciler a copy of the desired state to apply.
void submit_desired_state(const reconciler::JobSender& jobs, const desired::DesiredState& desired);

}  // namespace qelt_core::daemon
