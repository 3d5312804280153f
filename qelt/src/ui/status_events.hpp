#pragma once

// Turns every change of the daemon's status into the pages' "status" event, opens the setup
// assistant when the agent enters "needs_setup", and asks for a tray refresh only when what
// the tray shows has changed.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/watch.hpp"
#include "status/status_record.hpp"

namespace quorvane::ui {

// What the task asks of the shell. The last two run later, on the main thread.
struct StatusEventSink {
    std::function<void(const std::string& status_json)> emit_status;  // to every web view
    std::function<void()> open_setup_window;
    std::function<void()> refresh_tray_menu;
};

// The decisions for one snapshot; the task's memory between snapshots is this record.
struct StatusEventRule {
    std::string last_tray_key;  // empty at start, so the first status always refreshes
    bool setup_flag = false;    // true while the phase is (or, at start, is taken to be) needs_setup

    struct Actions {
        bool open_setup = false;
        bool refresh_tray = false;
    };
    Actions next(const qelt_core::status::StatusSnapshot& status);
};

// Runs until the status watch's sender is gone. Changes that come faster than the sink takes
// them are coalesced: each wake sees only the newest snapshot.
boost::asio::awaitable<void> status_event_task(qelt_core::WatchReceiver<qelt_core::status::StatusSnapshot> receiver,
                                               bool needs_setup, StatusEventSink sink);

}  // namespace quorvane::ui
