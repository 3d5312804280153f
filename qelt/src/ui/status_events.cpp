#include "ui/status_events.hpp"

#include <utility>

#include "ui/tray_model.hpp"

namespace quorvane::ui {

StatusEventRule::Actions StatusEventRule::next(const qelt_core::status::StatusSnapshot& status) {
    Actions actions;
    const bool needs_setup = status.phase == qelt_core::status::AgentPhase::NeedsSetup;
    // Once per entry into the phase: a user who closed the assistant is not pestered again.
    actions.open_setup = needs_setup && !setup_flag;
    setup_flag = needs_setup;
    std::string key = tray_change_key(status);
    if (key != last_tray_key) {
        last_tray_key = std::move(key);
        actions.refresh_tray = true;
    }
    return actions;
}

boost::asio::awaitable<void> status_event_task(qelt_core::WatchReceiver<qelt_core::status::StatusSnapshot> receiver,
                                               bool needs_setup, StatusEventSink sink) {
    StatusEventRule rule{.last_tray_key = {}, .setup_flag = needs_setup};
    while (co_await receiver.changed()) {
        const auto snapshot = receiver.borrow();
        // The pages get data: the same JSON object the `status` command answers.
        if (sink.emit_status) sink.emit_status(qelt_core::status::status_snapshot_to_json_string(snapshot));
        const auto actions = rule.next(snapshot);
        if (actions.open_setup && sink.open_setup_window) sink.open_setup_window();
        if (actions.refresh_tray && sink.refresh_tray_menu) sink.refresh_tray_menu();
    }
}

}  // namespace quorvane::ui
