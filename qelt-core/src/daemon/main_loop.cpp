/*
 * Runs the daemon from start to stop on a single strand. Stop signals are caught first, then the
 * boot connects the bus and hands its state to the loop, which announces the device and opens one
 * pump per event source. Each turn picks one ready source, runs its handler to the end and looks
 * again; with nothing ready it sleeps until a pump or the earliest timer wakes it. Because
 * handlers run one after another, they share the daemon state without a lock, and a slow handler
 * delays all the others. A handler that answers true leads to the ordered shutdown.
 */
#include "daemon/main_loop.hpp"

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "commands/command_decode.hpp"
#include "control/requests.hpp"
#include "daemon/boot.hpp"
#include "daemon/command_handler.hpp"
#include "daemon/context.hpp"
#include "daemon/loop_select.hpp"
#include "daemon/metrics.hpp"
#include "daemon/metrics_tick.hpp"
#include "daemon/reconciler_events.hpp"
#include "daemon/serving.hpp"
#include "daemon/status.hpp"
#include "daemon/telemetry_publish.hpp"
#include "desired/store.hpp"
#include "foundation/blocking.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"
#include "json/json.hpp"
#include "onboard/session_build.hpp"
#include "onboard/session_file.hpp"
#include "reconciler/model_downloads.hpp"
#include "telemetry/health_layer.hpp"
#include "transport/bus.hpp"
#include "update/boot_guard.hpp"
#include "update/commit.hpp"
#include "update/version_check.hpp"

namespace qelt_core::daemon {
namespace asio = boost::asio;
namespace zenoh = transport::zenoh;

namespace {

constexpr std::string_view kTarget = kDaemonTarget;

using InboxItem = Result<zenoh::Sample>;

// Moves the inbox subscription's samples into the loop's slot; ends with the subscription.
struct InboxPump {
    std::shared_ptr<zenoh::Subscriber> subscriber;
    std::shared_ptr<loop::Slot<InboxItem>> slot;
    std::shared_ptr<loop::Wake> wake;

    // An error from the subscription is handed over as an ordinary last item: it is put in the
    // slot, the pump waits until the loop has taken it, and only then does the pump end. Ending at
    // once on the error would hide from on_inbox that the connection lost its commands.
    asio::awaitable<void> operator()() {
        while (!slot->stopped()) {
            auto receiving = subscriber->next();
            InboxItem item = co_await std::move(receiving);
            if (slot->stopped()) break;
            const bool closed = !item;
            slot->put(std::move(item));
            wake->notify();
            co_await slot->wait_taken();
            if (closed) break;
        }
        slot->end();
        wake->notify();
    }
};

// Every stop signal throws the daemon's stopping switch at once, so that a bus connection being
// opened (during the start or on a reconnect tick) gives up instead of holding the loop.
struct SignalPump {
    std::shared_ptr<asio::signal_set> signals;
    std::shared_ptr<loop::Slot<int>> slot;
    std::shared_ptr<loop::Wake> wake;
    transport::http::CancelHandle stopping;

    // The slot holds one signal at a time, so a second one is fetched only after the loop took the
    // first. The loop stops at the first it takes, which is why this pump, unlike the inbox one,
    // has no need to wake it when it ends.
    asio::awaitable<void> operator()() {
        while (!slot->stopped()) {
            auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec || slot->stopped()) break;
            // Thrown before the slot is filled: the loop may be inside a handler that waits for a
            // connection, and would not look at the slot until that wait gives up.
            stopping.cancel();
            slot->put(number);
            wake->notify();
            co_await slot->wait_taken();
        }
        slot->end();
    }
};

// The re-application of the engines after each (re)connection, as a coroutine of its own so
// that nothing it needs lives in a lambda's captures.
asio::awaitable<void> resubmit_desired(const reconciler::JobSender* jobs, const desired::DesiredState* desired) {
    submit_desired_state(*jobs, *desired);
    // The body never suspends; this statement is what makes the function a coroutine, as the
    // callback returned by resubmit() has to be.
    co_return;
}

// Joins the key names only, so a refused command can be described in the log without its values:
// an object with the keys type and id gives "type,id", an empty one gives an empty string.
std::string joined_keys(const json::Object& object) {
    std::string out;
    for (const auto& [key, value] : object) {
        if (!out.empty()) out += ",";
        out += key;
    }
    return out;
}

// Tells whether a pipeline gives the periodic repair check something to look after: it must be
// installed, and be either a classifier or have a serving section. One such pipeline is enough for
// on_housekeeping to offer the check.
bool should_run(const desired::PipelineEntry& entry) {
    if (!entry.installed) return false;
    return desired::is_classifier(entry.pipeline) || desired::has_serving_section(entry.pipeline);
}

std::string_view signal_message(int number) {
    switch (number) {
        case SIGINT: return "interrupt received; shutting down";
        case SIGTERM: return "terminate received; shutting down";
        default: return "hangup received; shutting down";
    }
}

// Meaningful for the three stop sources only; any other source falls to SIGHUP, so callers must
// have picked a stop source first, as ready() does.
int signal_of(LoopSource source) {
    switch (source) {
        case LoopSource::Interrupt: return SIGINT;
        case LoopSource::Terminate: return SIGTERM;
        default: return SIGHUP;
    }
}

// SIGINT, SIGTERM and SIGHUP, caught from before the start connects the bus until the loop ends.
struct StopSignals {
    std::shared_ptr<asio::signal_set> set;
    std::shared_ptr<loop::Slot<int>> slot;
    std::shared_ptr<loop::Wake> wake;

    // For a start that fails before a loop exists to close its sources. The cancel ends a pump
    // waiting for a signal, and the stop ends one that has already delivered a signal and waits
    // for it to be taken.
    void release() const {
        boost::system::error_code ignored;
        set->cancel(ignored);
        slot->stop();
    }
};

// The pump starts only once all three signals are registered. On a failure the signal set is
// destroyed with the local value, which takes back the registrations made so far.
Result<StopSignals> catch_stop_signals(const asio::any_io_executor& executor, transport::http::CancelHandle stopping) {
    StopSignals out{std::make_shared<asio::signal_set>(executor), std::make_shared<loop::Slot<int>>(executor),
                    std::make_shared<loop::Wake>(executor)};
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        boost::system::error_code ec;
        out.set->add(number, ec);
        if (ec) return fail(CoreError::io(ec));
    }
    asio::co_spawn(executor, SignalPump{out.set, out.slot, out.wake, std::move(stopping)}, asio::detached);
    return out;
}

// Takes pointers that must stay valid until the job completes; build_metrics_services passes the
// loop's own state and handle.
asio::awaitable<void> force_logs_job(DaemonState* state, const DaemonHandle* handle) {
    auto maintaining = maintain_logs_dir(*state, *handle, true);
    co_await std::move(maintaining);
}

class DaemonLoop {
public:
    // The context is built on the members initialised before it, and the deadline on the clock and
    // the wake, so the declaration order below matters. The wake and signal slot are those the
    // signal pump has used since before the boot: a signal that arrived meanwhile is already in
    // the slot and is found by the first poll.
    DaemonLoop(DaemonHandle& handle, Booted booted, const asio::any_io_executor& executor, StopSignals stop_signals)
        : handle_(handle),
          state_(std::move(booted.state)),
          hand_(std::move(booted.handover)),
          context_{handle_, state_, hand_.connection, hand_.reconciler.jobs, hand_.cells, *hand_.router},
          executor_(executor),
          clock_(handle_.options.clock),
          wake_(stop_signals.wake),
          deadline_(clock_, wake_),
          order_(kLoopSourceCount),
          signals_(std::move(stop_signals.set)),
          signal_slot_(std::move(stop_signals.slot)) {}

    asio::awaitable<Status> run() {
        // The update check's countdown survives restarts through the update journal.
        update_countdown_ = update::initial_update_countdown(handle_.root);
        // Whether the control plane still knows this device, asked once before the bus is used
        // (not when a stop came during the start: the loop's first turn takes it).
        if (!stopping()) {
            // A stop thrown while the probe runs does not end the start here; it waits in the
            // signal slot for the first turn.
            auto probing = probe_registration();
            state_.device_unknown = co_await std::move(probing);
        }
        // The device online with the status of every pipeline, and the engines applied.
        {
            auto announcing = announce_online(hand_.connection.transport, state_.desired.pipelines, resubmit());
            co_await std::move(announcing);
            // Remembers how many link-ups this announcement covers, so that on_link_change does
            // not repeat it for the same link.
            announced_ups_ = hand_.connection.link_changes->ups();
        }
        // Model downloads that the previous run left unfinished.
        {
            auto resuming = resume_downloads(context_, hand_.previous_run_unclean);
            co_await std::move(resuming);
        }
        // The first status with the bus's link state.
        refresh(link_up());

        // The ticks, the metrics services and the event sources the loop waits on.
        const auto now = clock_->now();
        // All three periodic ticks start out due, so the first turns run the update check, the
        // housekeeping and the metrics at once instead of one period later.
        update_tick_ = {now, kUpdateCheckPeriod};
        housekeeping_tick_ = {now, kHousekeepingPeriod};
        metrics_period_ = metrics_period(state_.desired.telemetry_interval_secs);
        metrics_tick_ = {now, metrics_period_};
        serving_metrics_ = new_serving_metrics(now);
        build_metrics_services();
        log_channel_ = telemetry::install_log_channel(executor_);
        open_sources();
        // The callback holds the wake by shared pointer rather than through this object, so a link
        // change reported late still has a valid wake to notify.
        hand_.connection.link_changes->on_raise([wake = wake_] { wake->notify(); });

        for (;;) {
            // These two run before every poll because any handler may have changed the telemetry
            // interval or replaced the subscription, and no handler has to report that itself.
            apply_metrics_period();
            follow_inbox();
            auto source = poll();
            if (!source) {
                // An item put after the poll is not missed: its notification stays in the wake's
                // channel, and the wait returns at once. A wake with nothing ready is harmless
                // too, since the loop just polls again and sleeps.
                deadline_.arm(executor_, earliest_deadline());
                co_await wake_->wait();
                continue;
            }
            auto serving = serve(*source);
            if (co_await std::move(serving)) break;
        }
        auto stopping = shut_down();
        co_return co_await std::move(stopping);
    }

private:
    bool connected() const { return hand_.connection.connected(); }
    bool link_up() const { return hand_.connection.link_up(); }
    bool stopping() const { return handle_.stopping.cancelled(); }

    // The callback holds addresses of this object's members, so it must not outlive the loop. It
    // reads the desired state when called, not when made; on_reload assigns a new state into the
    // same member, so the address stays good and the new content is applied.
    std::function<asio::awaitable<void>()> resubmit() {
        const reconciler::JobSender* jobs = &hand_.reconciler.jobs;
        const desired::DesiredState* desired = &state_.desired;
        return [jobs, desired] { return resubmit_desired(jobs, desired); };
    }

    void refresh(bool with_transport) { refresh_status(handle_, state_, with_transport); }

    // ---- sources ---------------------------------------------------------------------------

    void open_sources() {
        // A source without a channel still gets a slot, one that has already ended, so ready() can
        // test these slots without a null check. That makes this call a precondition of the first
        // poll.
        event_slot_ =
            loop::spawn_channel_pump<reconciler::ReconcilerEvent>(executor_, hand_.reconciler.events.channel(), wake_);
        command_slot_ = loop::spawn_channel_pump<LocalCommand>(executor_, handle_.commands, wake_);
        detection_slot_ = loop::spawn_channel_pump<ClassifierDetection>(executor_, hand_.detections, wake_);
        // The limit is the sample capacity, so one turn can take over a whole queued burst.
        usage_slot_ = loop::spawn_channel_batch_pump<serve::ServeSample>(executor_, hand_.usage, wake_,
                                                                        serve::kServeSampleCapacity);
        // Without install_log_channel's receiver (a second daemon running at once in the
        // process) the source never fires.
        log_slot_ = loop::spawn_channel_pump<telemetry::LogRecord>(executor_, log_channel_, wake_);
    }

    void close_sources() {
        // The slots are stopped before the channels close, so that a pump whose wait completes now
        // finds its slot stopped and ends without putting in an item that no turn would take.
        if (signals_) {
            boost::system::error_code ignored;
            signals_->cancel(ignored);
        }
        if (signal_slot_) signal_slot_->stop();
        if (inbox_slot_) inbox_slot_->stop();
        if (event_slot_) event_slot_->stop();
        if (command_slot_) command_slot_->stop();
        if (detection_slot_) detection_slot_->stop();
        if (usage_slot_) usage_slot_->stop();
        if (log_slot_) log_slot_->stop();
        // Senders learn "channel closed" from now on; the pumps' waits end with the channels.
        handle_.commands->close();
        if (hand_.detections) hand_.detections->close();
        if (hand_.usage) hand_.usage->close();
        if (log_channel_) log_channel_->close();
        hand_.reconciler.events.channel()->close();
        deadline_.cancel();
    }

    // A new subscription gets a pump of its own; the old one's items are no longer wanted.
    void follow_inbox() {
        // The subscriber's address tells an old subscription from a new one. That is reliable
        // because followed_inbox_ keeps the old one alive until it is replaced, so a new one
        // cannot turn up at the same address.
        if (hand_.connection.inbox == followed_inbox_) return;
        if (inbox_slot_) inbox_slot_->stop();
        inbox_slot_.reset();
        followed_inbox_ = hand_.connection.inbox;
        // With no subscription there is no slot either, and the inbox source stays quiet until a
        // reconnect brings one. Items left in the old slot are dropped with it.
        if (!followed_inbox_) return;
        inbox_slot_ = std::make_shared<loop::Slot<InboxItem>>(executor_);
        asio::co_spawn(executor_, InboxPump{followed_inbox_, inbox_slot_, wake_}, asio::detached);
    }

    // Restarts the metrics tick when the interval changes, counting from now: a change from 5 s to
    // 60 s noticed at instant t puts the next tick at t + 60 s, whatever was left of the old
    // period. An unchanged interval leaves the running tick alone.
    void apply_metrics_period() {
        const auto period = metrics_period(state_.desired.telemetry_interval_secs);
        if (period == metrics_period_) return;
        metrics_period_ = period;
        metrics_tick_ = {clock_->now() + period, period};
    }

    bool ready(LoopSource source, Clock::Instant now) const {
        // The three stop sources share one slot and are told apart by the number waiting in it, so
        // at most one of them is ready at a time. The inbox slot is the one that can be null here.
        switch (source) {
            case LoopSource::Interrupt:
            case LoopSource::Terminate:
            case LoopSource::Hangup:
                return signal_slot_->ready() && signal_slot_->peek() == signal_of(source);
            case LoopSource::Inbox: return inbox_slot_ && inbox_slot_->ready();
            case LoopSource::ReconcilerEvents: return event_slot_->ready();
            case LoopSource::LocalCommands: return command_slot_->ready();
            case LoopSource::UpdateTimer: return update_tick_.due(now);
            case LoopSource::HousekeepingTimer: return housekeeping_tick_.due(now);
            case LoopSource::Detections: return detection_slot_->ready();
            case LoopSource::ServingUsage: return usage_slot_->ready();
            case LoopSource::MetricsTimer: return metrics_tick_.due(now);
            case LoopSource::LogRecords: return log_slot_->ready();
            // The session's own reconnections come in through the same source as the tick.
            case LoopSource::ReconnectTimer:
                return hand_.connection.tick.due(now) || hand_.connection.link_changes->pending();
        }
        return false;
    }

    // Looks at each source once from a random start and takes the first that is ready, so a source
    // that is always ready cannot shut out the others. For a count of 13 and a start of 11 the
    // order is 11, 12, 0, 1 and on to 10. The cast needs the enumerators to run from 0 to the
    // count without gaps.
    std::optional<LoopSource> poll() {
        const auto now = clock_->now();
        const std::size_t start = order_.start();
        for (std::size_t i = 0; i < kLoopSourceCount; ++i) {
            const auto source = static_cast<LoopSource>((start + i) % kLoopSourceCount);
            if (ready(source, now)) return source;
        }
        return std::nullopt;
    }

    // Only timers count here, because a source with a slot wakes the loop by itself. A deferred
    // reload is covered as well: it pulls the connection's tick forward to the moment it may run.
    Clock::Instant earliest_deadline() const {
        return std::min({update_tick_.next_due, housekeeping_tick_.next_due, metrics_tick_.next_due,
                         hand_.connection.tick.next_due});
    }

    // Runs the handler of the source; true when the loop is to shut down.
    asio::awaitable<bool> serve(LoopSource source) {
        // One instant serves the whole turn, taken before the handler runs, so a slow handler does
        // not shift the tick that started it.
        const auto now = clock_->now();
        switch (source) {
            case LoopSource::Interrupt:
            case LoopSource::Terminate:
            case LoopSource::Hangup:
                log::info(kTarget, signal_message(signal_slot_->take()));
                co_return true;
            case LoopSource::Inbox: {
                auto handling = on_inbox(inbox_slot_->take());
                co_await std::move(handling);
                co_return false;
            }
            case LoopSource::ReconcilerEvents: {
                auto handling = handle_reconciler_event(context_, event_slot_->take());
                if (co_await std::move(handling) == EventVerdict::ShutDown) {
                    // Set on this path only. A stop by signal or by a local Shutdown leaves it
                    // false, and shut_down then commits no staged update.
                    commit_on_exit_ = true;
                    co_return true;
                }
                refresh(link_up());
                co_return false;
            }
            case LoopSource::LocalCommands: {
                auto handling = on_local_command(command_slot_->take());
                co_return co_await std::move(handling);
            }
            case LoopSource::UpdateTimer: {
                // The tick moves on before its handler runs. For a period of 60 s due at 100, a
                // turn at 130 sets the next to 160; a turn at 170 finds 160 already past and sets
                // 230, so the missed tick is skipped.
                update_tick_.taken(now);
                auto checking = on_update_tick();
                co_await std::move(checking);
                co_return false;
            }
            case LoopSource::HousekeepingTimer: {
                housekeeping_tick_.taken(now);
                auto keeping = on_housekeeping();
                co_await std::move(keeping);
                co_return false;
            }
            case LoopSource::Detections: {
                auto publishing = on_detection(detection_slot_->take());
                co_await std::move(publishing);
                co_return false;
            }
            case LoopSource::ServingUsage: {
                auto publishing = on_serving_usage(usage_slot_->take(), now);
                co_await std::move(publishing);
                co_return false;
            }
            case LoopSource::MetricsTimer: {
                metrics_tick_.taken(now);
                auto ticking = on_metrics_tick();
                co_await std::move(ticking);
                co_return false;
            }
            case LoopSource::LogRecords:
                on_log_record(log_slot_->take());
                co_return false;
            case LoopSource::ReconnectTimer: {
                // One turn can serve three causes, in this order: the link change, a reload whose
                // gap has passed, then the tick itself. The change is taken first because its
                // pending state alone keeps this source ready.
                if (hand_.connection.link_changes->take()) {
                    auto following = on_link_change();
                    co_await std::move(following);
                }
                // The last reload time is set whenever the flag is, since on_local_command raises
                // the flag only after comparing with that time. That is why it is read here
                // without a test.
                if (reload_deferred_ && now >= *last_reload_ + kReloadMinGap) {
                    auto reloading = on_reload();
                    co_await std::move(reloading);
                    // The tick is left untaken, as the reload has just tried to reconnect. If it
                    // is still due, a later turn takes it, and on_reconnect_tick does nothing when
                    // the connection stands.
                    co_return false;
                }
                if (hand_.connection.tick.due(now)) {
                    hand_.connection.tick.taken(now);
                    auto reconnecting = on_reconnect_tick();
                    co_await std::move(reconnecting);
                }
                co_return false;
            }
        }
        co_return false;
    }

    // ---- handlers --------------------------------------------------------------------------

    asio::awaitable<void> on_inbox(InboxItem item) {
        if (!item) {
            log::warn(kTarget, "command stream error", {log::field("error", item.error().text())});
            // A connection that can no longer hear its commands is no connection: drop it, so
            // that the reconnect tick opens a new one.
            auto dropping = drop_transport();
            co_await std::move(dropping);
            refresh(link_up());
            co_return;
        }
        const auto& payload = item->payload;
        // A view into the item's own bytes, valid through all the waits below because the item is
        // a parameter kept in this coroutine's frame.
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        // Commands decode straight from their bytes; the parsed value is built only for those
        // that need it: a fault (its log names the value's keys), or a placeholder to expand.
        std::optional<commands::DecodedCommand> decoded = commands::control_command_decode_text(text);
        // The second way round: parse the whole value, expand the placeholders, decode again. Text
        // that is not JSON ends here with a log line and no answer, as it has no id to answer to.
        if (!decoded) {
            auto parsed = json::parse_json(text);
            if (!parsed) {
                handle_.refusals->warn(kTarget, "command stream error",
                                       {log::field("error", CoreError::json(parsed.error()).text())});
                refresh(link_up());
                co_return;
            }
            json::Value value = std::move(*parsed);
            // Has to come before the second decode, which would otherwise see the placeholders
            // instead of the identity's values. Without a session they are left as they stand.
            if (state_.session) onboard::expand_identity_placeholders(value, state_.session->identity);
            decoded = commands::control_command_decode(value);
            if (!decoded->command) {
                log_invalid_command(value, *decoded);
                // Even a command that fails to decode may have a readable id; the sender then gets
                // a failed result instead of waiting for one.
                if (decoded->id) {
                    auto publishing = publish_result(context_, decoded->id, "failed", "Invalid command payload");
                    co_await std::move(publishing);
                }
                refresh(link_up());
                co_return;
            }
        }
        // The command is taken here without a test, which relies on the text decoder to answer
        // nothing, rather than a faulty command, when it cannot decode.
        auto handling = handle_cloud_command(context_, decoded->id, std::move(*decoded->command));
        if (co_await std::move(handling)) {
            // The handler asked for a new bus connection. The backoff starts over first, so that
            // earlier failed attempts do not weigh on this one.
            hand_.connection.backoff.reset();
            auto reconnecting = reconnect();
            co_await std::move(reconnecting);
        }
        refresh(link_up());
    }

    void log_invalid_command(const json::Value& value, const commands::DecodedCommand& decoded) const {
        // Call it only with a decode that failed, since it reads the error. The kind stays "-"
        // when the value is no object or its type is no string. The error and the kind can carry
        // text from the value, in which placeholders may already be expanded, so both go through
        // the session secret filter.
        std::string kind = "-", fields, config_fields;
        if (const auto* object = value.as_object()) {
            if (const auto* type = object->find("type"); type && type->is_string()) kind = *type->as_string();
            fields = joined_keys(*object);
            if (const auto* config = object->find("config"); config && config->as_object()) {
                config_fields = joined_keys(*config->as_object());
            }
        }
        handle_.refusals->warn(kTarget, "invalid command",
                               {log::field("error", without_session_secrets(state_, decoded.command.error().text())),
                                log::field("cid", decoded.id ? *decoded.id : "-"),
                                log::field("kind", without_session_secrets(state_, kind)), log::field("fields", fields),
                                log::field("config_fields", config_fields)});
    }

    // Answers true for Shutdown alone; every other command keeps the loop running whatever its
    // outcome. No reply goes back, so failures show up in the log and the status at most.
    asio::awaitable<bool> on_local_command(LocalCommand command) {
        if (std::holds_alternative<local::Shutdown>(command)) co_return true;
        if (std::holds_alternative<local::UpdateNow>(command)) {
            auto checking = check_for_update();
            auto checked = co_await std::move(checking);
            if (!checked) {
                log::debug(kTarget, "update check failed", {log::field("error", checked.error().text())});
            } else {
                // Stores an empty answer too, so a check asked for by hand clears an update
                // reported earlier. The periodic check in on_update_tick leaves the earlier report
                // alone in that case.
                state_.update_available = *checked;
                if (*checked) log::info(kTarget, "update available", {log::field("version", **checked)});
            }
            refresh(link_up());
        } else if (std::holds_alternative<local::UpdateApply>(command)) {
            auto sending =
                hand_.reconciler.jobs.send(reconciler::job::StageUpdate{std::nullopt, state_.control_client, handle_.headless});
            (void)co_await std::move(sending);
        } else if (std::holds_alternative<local::Reload>(command)) {
            const auto now = clock_->now();
            // With a gap of 1 s and a reload at 10.0, one asked for at 10.4 sets the flag and
            // pulls the connection's tick to 11.0 at the latest. Another at 10.7 changes nothing
            // more, and at 11.0 a single reload serves both.
            if (last_reload_ && now - *last_reload_ < kReloadMinGap) {
                // Each reload reconnects the bus and checks for updates: a burst of them is
                // taken as one, on the reconnect tick when the gap has passed.
                reload_deferred_ = true;
                hand_.connection.tick.next_due = std::min(hand_.connection.tick.next_due, *last_reload_ + kReloadMinGap);
                co_return false;
            }
            auto reloading = on_reload();
            co_await std::move(reloading);
        } else if (const auto* toggle = std::get_if<local::SetServing>(&command)) {
            if (toggle->serve) {
                // The entry points into the desired state, so it is used only to fill the start
                // command, before the handler runs and may change that state.
                const auto* entry = desired::find_pipeline(state_.desired, toggle->pipeline_id);
                if (!entry) {
                    log::warn(kTarget, "serve toggle for unknown pipeline",
                              {log::field("pipeline_id", toggle->pipeline_id)});
                    co_return false;
                }
                commands::command::StartServing start{toggle->pipeline_id, serve_host_from_env(),
                                            desired::pipeline_alias(entry->pipeline), serve_port()};
                // The toggle takes the same path as a command from the control plane. The missing
                // id marks that no one waits for a result, and the handler's wish to reconnect is
                // not followed here.
                auto handling = handle_cloud_command(context_, std::nullopt, std::move(start));
                (void)co_await std::move(handling);
            } else {
                auto handling = handle_cloud_command(context_, std::nullopt, commands::command::StopServing{toggle->pipeline_id});
                (void)co_await std::move(handling);
            }
            refresh(link_up());
        } else if (const auto* removal = std::get_if<local::RemoveModel>(&command)) {
            // Removing a model becomes an uninstall with a forced stop, so that a pipeline still
            // being served does not stand in the way.
            commands::command::Uninstall uninstall;
            uninstall.pipeline_id = removal->pipeline_id;
            uninstall.force_stop = true;
            auto handling = handle_cloud_command(context_, std::nullopt, std::move(uninstall));
            (void)co_await std::move(handling);
            refresh(link_up());
        }
        co_return false;
    }

    asio::awaitable<void> on_reload() {
        // Set before the first wait, so the minimum gap runs from the start of a reload, and a
        // reload that fails to load its session counts as well.
        last_reload_ = clock_->now();
        reload_deferred_ = false;
        // Cleared even if the load then fails, which lets on_reconnect_tick try again with the
        // session kept. The old value is needed below to decide whether past problems are
        // forgotten.
        const bool was_unknown = std::exchange(state_.device_unknown, false);
        auto loaded = onboard::load_session(handle_.root);
        if (!loaded) {
            // On a failed load the old session, control client and bus connection all stay in use.
            log::warn(kTarget, "session reload failed", {log::field("error", loaded.error().text())});
            refresh(link_up());
            co_return;
        }
        std::optional<session::Session> next = std::move(*loaded);
        // Needs a session on both sides with different device ids. Losing the session, or gaining
        // one when there was none, leaves the deployments as they are.
        if (state_.session && next && state_.session->identity.device_id != next->identity.device_id) {
            log::info(kTarget, "registered as a new device; clearing the previous device's deployments");
            // Downloads are cancelled while the old desired state is still there, because the call
            // works on it; after the assignment below their entries would be gone.
            state_.downloads.cancel_all_and_clear(state_.desired);
            state_.desired = desired::fresh_desired_state();
            // A failed save is only logged: the loop goes on with the fresh state in memory, while
            // the file may still hold the previous one.
            if (auto saved = desired::desired_state_save(state_.desired, handle_.root, state_.desired_on_disk); !saved) {
                log::error(kTarget, "state persist failed", {log::field("error", saved.error().text())});
            }
            // The serving side must not keep routing by the previous device's settings.
            auto applying = apply_routing_policy(context_, true);
            co_await std::move(applying);
        }
        if (was_unknown && next) telemetry::clear_recent_problems();
        state_.session = std::move(next);
        // The list replaces the earlier one and is empty without a session. It is set before the
        // reconnect below, so the new key and password are already known as secrets when that
        // attempt writes to the log.
        std::vector<std::string> secrets;
        if (state_.session) secrets = {state_.session->identity.api_key, state_.session->transport.password};
        telemetry::set_log_secret_values(std::move(secrets));
        // Built after the session is replaced, since the client takes its identity from it, and
        // sent to the cell before the reconnect so that its readers no longer hold the old
        // identity.
        state_.control_client = control::new_shared_control_client(
            executor_, state_.session ? std::optional(state_.session->identity) : std::nullopt,
            handle_.options.http_options);
        hand_.cells.control_client.send(state_.control_client);
        hand_.connection.backoff.reset();
        {
            auto reconnecting = reconnect();
            co_await std::move(reconnecting);
        }
        // Makes the update check due on the next turns instead of waiting out the period. Without
        // a session on_update_tick would return at once, so the tick is left alone.
        if (state_.session) update_tick_.next_due = clock_->now();
        refresh(link_up());
    }

    asio::awaitable<void> on_update_tick() {
        if (!state_.session) co_return;
        auto checking = check_for_update();
        auto checked = co_await std::move(checking);
        // A failed check and one that finds nothing both end here without a log line, and an
        // update reported earlier stays in the status.
        if (!checked || !*checked) co_return;
        log::info(kTarget, "update available", {log::field("version", **checked)});
        state_.update_available = *checked;
        refresh(link_up());
    }

    asio::awaitable<void> on_housekeeping() {
        // Copies of a refused-input warning left out of the log are told of once their minute is over.
        handle_.refusals->flush();
        {
            auto maintaining = maintain_logs_dir(state_, handle_, false);
            co_await std::move(maintaining);
        }
        if (state_.resume_at && clock_->now() >= *state_.resume_at) {
            // Both fields are cleared before the downloads resume, so that a new resume time set
            // during that step is not wiped afterwards.
            state_.resume_at.reset();
            state_.resume_at_unix.reset();
            auto resuming = resume_downloads(context_, true);
            co_await std::move(resuming);
        }
        refresh(link_up());
        update::tick_update_countdown(update_countdown_, handle_.root);
        // The repair check gets the desired state as of now. The offer's answer is ignored because
        // the next housekeeping tick offers the check again.
        if (std::any_of(state_.desired.pipelines.begin(), state_.desired.pipelines.end(), should_run)) {
            (void)hand_.reconciler.jobs.offer(reconciler::job::RepairCheck{state_.desired});
        }
    }

    asio::awaitable<void> on_serving_usage(std::vector<serve::ServeSample> samples, Clock::Instant now) {
        for (const auto& sample : samples) {
            // Recorded before the connection is tested, so requests served while the bus is away
            // still count in the metrics, though their results are not published. The whole batch
            // is stamped with the turn's one instant.
            record_serving_metrics(serving_metrics_, sample, state_.desired, now);
            if (!connected()) continue;
            auto built = telemetry_publish_build(state_.desired, state_.session, sample);
            if (!built) continue;
            auto publishing =
                transport::publish_model_result(hand_.connection.transport, built->first, std::move(built->second));
            if (auto published = co_await std::move(publishing); !published) {
                log::debug(kTarget, "results publish failed", {log::field("error", published.error().text())});
            }
        }
    }

    asio::awaitable<void> on_detection(ClassifierDetection detection) {
        // A detection made while the bus is away is dropped, not kept for later. The test also
        // comes first because the transport is dereferenced just below.
        if (!connected() || !state_.session) co_return;
        auto key = transport::build_model_results_key(*hand_.connection.transport, detection.pipeline_id);
        if (!key) {
            log::debug(kTarget, "results publish failed", {log::field("error", key.error().text())});
            co_return;
        }
        log::info(kTarget, "classifier detection published", {log::field("pipeline_id", detection.pipeline_id)});
        // The label and confidence go to the debug level only; the info line names just the
        // pipeline.
        log::debug(kTarget, "classifier detection",
                   {log::field("label", detection.label), log::field("confidence", detection.confidence)});
        auto publishing = transport::publish_model_result(hand_.connection.transport, *key, std::move(detection.result));
        if (auto published = co_await std::move(publishing); !published) {
            log::debug(kTarget, "results publish failed", {log::field("error", published.error().text())});
        }
    }

    asio::awaitable<void> on_metrics_tick() {
        auto ticking = run_metrics_tick(handle_, state_, hand_.connection.transport, serving_metrics_, metrics_services_);
        co_await std::move(ticking);
    }

    void build_metrics_services() {
        // The services hold raw pointers and callbacks into this object's state and handover. They
        // are safe to call only while the loop lives, which fits their use from on_metrics_tick.
        metrics_services_.sampler = handle_.options.device_sampler;
        metrics_services_.loopback_http.emplace(executor_, handle_.options.http_options);
        metrics_services_.router = hand_.router.get();
        metrics_services_.advertise = [warnings = handle_.serving_warnings](bool lan_bound, std::uint16_t port) {
            return advertise_url(*warnings, lan_bound, port);
        };
        metrics_services_.signals = &hand_.cells.signals;
        DaemonState* state = &state_;
        const DaemonHandle* handle = &handle_;
        metrics_services_.maintain_logs = [state, handle] { return force_logs_job(state, handle); };
        // Without a breaker this callback stays unset, so its user has to test for it.
        if (auto breaker = hand_.breaker) {
            std::shared_ptr<Clock> clock = handle_.options.clock;
            metrics_services_.failing_destinations = [breaker, clock](Clock::Instant now, std::chrono::seconds window) {
                return failing_destinations_for_status(routing::snapshot_failing_destinations(*breaker, window, now),
                                                       now, clock->wall_now());
            };
        }
        // The address of the optional is captured, not its content, so each call sees the current
        // state. An absent watch reads as not bound to the LAN.
        const std::optional<WatchReceiver<bool>>* lan_state = &hand_.lan_state;
        metrics_services_.lan_bound = [lan_state] { return *lan_state && (*lan_state)->borrow(); };
    }

    void on_log_record(telemetry::LogRecord record) {
        // Records that come while the bus is away are dropped. A failed put is not logged either,
        // because that line could itself come back as a record through this source.
        if (!connected()) return;
        const auto& bus = *hand_.connection.transport;
        std::string payload;
        transport::write_log_message({std::move(record.message), std::move(record.severity), std::move(record.category)},
                                     payload);
        (void)transport::put_on_bus(hand_.connection.transport, transport::build_logs_key(bus), payload);
    }

    asio::awaitable<void> on_reconnect_tick() {
        // A device the control plane does not know stops the attempts here. The flag is cleared by
        // on_reload, so a new registration has to be loaded before this tick connects again.
        if (connected() || !state_.session || state_.device_unknown || stopping()) co_return;
        {
            auto reconnecting = reconnect();
            co_await std::move(reconnecting);
        }
        // A stop during the attempt is the loop's next turn; the control plane can wait.
        if (stopping()) co_return;
        {
            auto probing = probe_registration();
            state_.device_unknown = co_await std::move(probing);
        }
        refresh(link_up());
    }

    // ---- the bus and the control plane -----------------------------------------------------

    // The held session lost or regained its link by itself. A control plane that subscribed
    // while the router was away learns of the device only from a new announcement.
    asio::awaitable<void> on_link_change() {
        // Read before the announcement suspends: if the link drops and returns meanwhile, the
        // count moves past this value and the next change announces again. With 3 announced, one
        // drop and return gives 4, which differs, so the device is announced once and 4 is stored.
        const auto ups = hand_.connection.link_changes->ups();
        if (connected() && link_up() && ups != announced_ups_) {
            log::info(kTarget, "bus link restored; announcing the device online");
            auto announcing = announce_online(hand_.connection.publisher, state_.desired.pipelines, resubmit());
            co_await std::move(announcing);
        }
        announced_ups_ = ups;
        refresh(link_up());
    }

    asio::awaitable<void> reconnect() {
        auto reconnecting = reconnect_transport(hand_.connection, state_.session, state_.desired.pipelines, resubmit());
        co_await std::move(reconnecting);
        // A new session announced itself already.
        announced_ups_ = hand_.connection.link_changes->ups();
    }

    asio::awaitable<void> drop_transport() {
        // Letting go of the inbox makes follow_inbox retire its slot on the next turn, so no more
        // items from the dropped connection are handled.
        hand_.connection.inbox.reset();
        hand_.connection.publisher.reset();
        // The member is emptied before the close suspends, so nothing that looks at the connection
        // meanwhile finds a transport that is already being closed.
        if (auto held = std::exchange(hand_.connection.transport, std::nullopt)) {
            auto closing = announce_offline_and_close(std::move(*held));
            co_await std::move(closing);
        }
        // The clock is read after the close, so the time the close took is not taken off the wait
        // before the next attempt.
        advance_reconnect_backoff(false, hand_.connection.tick, hand_.connection.backoff, clock_->now());
    }

    asio::awaitable<bool> probe_registration() {
        // The client is copied into the callback, and the clock is passed as a plain pointer; the
        // loop owns the clock and waits for the probe, so the pointer holds that long.
        auto client = state_.control_client;
        Clock* clock = clock_.get();
        const bool headless = handle_.headless;
        auto probing = probe_registration_on_connect(
            !connected(), state_.session.has_value(),
            [client, clock]() { return fetch_models_within(client, clock); },
            [headless] { warn_device_unknown(headless); });
        co_return co_await std::move(probing);
    }

    // Keeps two failures apart: an empty outer answer means the time limit passed, while the inner
    // status carries what the control plane call itself reported. The limit matters because the
    // whole loop stands still during this call.
    static asio::awaitable<Status> fetch_models_within(control::SharedControlClient client, Clock* clock) {
        auto fetching = list_models(client);
        auto bounded = within(*clock, kLoopControlCallLimit, std::move(fetching));
        auto fetched = co_await std::move(bounded);
        if (!fetched) co_return fail(CoreError::http(HttpError{"control plane did not answer in time", {}}));
        co_return *fetched;
    }

    // Drops the list and keeps only whether the call worked, which is all the registration probe
    // needs. The client is taken by value so that it lives as long as this call.
    static asio::awaitable<Status> list_models(control::SharedControlClient client) {
        auto listing = control::fetch_available_models(*client);
        auto listed = co_await std::move(listing);
        if (!listed) co_return fail(listed.error());
        co_return Status{};
    }

    static asio::awaitable<Result<std::optional<std::string>>> latest_version(control::SharedControlClient client) {
        auto checking = update::check_latest_version(*client);
        co_return co_await std::move(checking);
    }

    // Three outcomes are folded into one result: an error when the limit passed or the check
    // failed, an empty optional when there is no update to report, and otherwise the version.
    asio::awaitable<Result<std::optional<std::string>>> check_for_update() {
        auto checking = latest_version(state_.control_client);
        auto bounded = within(*clock_, kLoopControlCallLimit, std::move(checking));
        auto checked = co_await std::move(bounded);
        if (!checked) co_return fail(CoreError::http(HttpError{"version check did not answer in time", {}}));
        co_return std::move(*checked);
    }

    // ---- shutdown --------------------------------------------------------------------------

    asio::awaitable<Status> shut_down() {
        // The status without the bus, then the engines stopped (bounded).
        refresh(false);
        {
            auto stopping = request_engine_stop(hand_.reconciler.jobs);
            // An engine that hangs can hold the exit only up to this limit; the shutdown then
            // carries on with a warning.
            auto bounded = within(*clock_, kEngineStopLimit, std::move(stopping));
            if (!(co_await std::move(bounded))) {
                log::warn(kTarget, "engines did not stop in time; exiting anyway");
            }
        }
        // The device announced offline before the bus session closes, then the sources closed.
        hand_.connection.inbox.reset();
        hand_.connection.publisher.reset();
        if (auto held = std::exchange(hand_.connection.transport, std::nullopt)) {
            auto closing = announce_offline_and_close(std::move(*held));
            co_await std::move(closing);
        }
        // Closed only now, so local senders can still queue during the steps above, though no turn
        // takes their commands.
        close_sources();
        // A clean stop: the running marker goes, so the next start does not count a crash.
        {
            std::error_code ignored;
            std::filesystem::remove(hand_.running_marker, ignored);
        }
        // A staged update asked for is committed as the last act.
        if (commit_on_exit_) {
            log::info(kTarget, "committing staged update");
            // The commit runs on the blocking executor, off the strand, so it gets its own copies
            // of the root and the reexec setting. The bus is closed and the marker gone by now, so
            // a commit that ends or replaces the process leaves neither behind.
            auto committing = run_blocking(handle_.blocking_executor(), [root = handle_.root, reexec = handle_.options.reexec] {
                return update::commit_staged_update(root, reexec);
            });
            auto committed = co_await std::move(committing);
            if (!committed) co_return fail(committed.error());
        }
        co_return Status{};
    }

    // A reference to the handle in run_on_strand's frame, which waits for the loop and so outlives
    // it. The context below refers to this member, the state and the handover, so it has to stay
    // declared after them.
    DaemonHandle& handle_;
    DaemonState state_;
    BootHandover hand_;
    DaemonContext context_;
    asio::any_io_executor executor_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<loop::Wake> wake_;
    loop::DeadlineWake deadline_;
    loop::TurnOrder order_;

    std::shared_ptr<asio::signal_set> signals_;
    std::shared_ptr<telemetry::LogChannel> log_channel_;
    std::shared_ptr<loop::Slot<int>> signal_slot_;
    std::shared_ptr<loop::Slot<InboxItem>> inbox_slot_;
    std::shared_ptr<zenoh::Subscriber> followed_inbox_;
    std::uint64_t announced_ups_ = 0;  // link ups the device was announced online for
    std::shared_ptr<loop::Slot<reconciler::ReconcilerEvent>> event_slot_;
    std::shared_ptr<loop::Slot<LocalCommand>> command_slot_;
    std::shared_ptr<loop::Slot<ClassifierDetection>> detection_slot_;
    std::shared_ptr<loop::Slot<std::vector<serve::ServeSample>>> usage_slot_;
    std::shared_ptr<loop::Slot<telemetry::LogRecord>> log_slot_;

    loop::PeriodicTick update_tick_;
    loop::PeriodicTick housekeeping_tick_;
    // Reloads come at most once a second; those of a burst wait for that and run as one.
    std::optional<Clock::Instant> last_reload_;
    bool reload_deferred_ = false;
    loop::PeriodicTick metrics_tick_;
    // A starting value only: run() replaces it with the configured period before the first turn.
    std::chrono::seconds metrics_period_{5};
    ServingMetrics serving_metrics_;
    MetricsTickServices metrics_services_;
    // Read by the serving gateway's routing conditions; written by the metrics tick.
    std::uint8_t update_countdown_ = 0;
    bool commit_on_exit_ = false;
};

// Owns the handle for the whole run, since the boot and the loop work on it by reference.
asio::awaitable<Status> run_on_strand(DaemonHandle handle) {
    auto executor = co_await asio::this_coro::executor;
    // Caught before the start connects the bus, so that a stop then ends the connection attempt.
    auto stop_signals = catch_stop_signals(executor, handle.stopping);
    if (!stop_signals) {
        // Both early exits close the command channel, because no loop will ever receive from it; a
        // sender that waits on a full channel would otherwise wait for good.
        handle.commands->close();
        co_return fail(stop_signals.error());
    }
    auto booting = daemon_boot(handle);
    auto booted = co_await std::move(booting);
    if (!booted) {
        // Without this the signal pump would go on waiting for a signal after the start has
        // failed, and keep the executor busy.
        stop_signals->release();
        handle.commands->close();
        co_return fail(booted.error());
    }
    // Built on the heap and never moved, because its context, callbacks and service pointers hold
    // addresses of its members.
    auto loop = std::make_unique<DaemonLoop>(handle, std::move(*booted), executor, std::move(*stop_signals));
    auto running = loop->run();
    co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<bool> request_engine_stop(const reconciler::JobSender& jobs) {
    auto stopping = jobs.request_engine_stop();
    co_return co_await std::move(stopping);
}

asio::awaitable<Status> daemon_main_loop(DaemonHandle handle) {
    // Every handler and every pump of the loop runs on one strand, so the loop's state needs no
    // lock whatever the number of runtime threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The coroutine started here sees the strand as its executor, and run_on_strand passes that on
    // to the pumps and the loop, which puts them all on it. The caller waits on its own executor
    // and gets the final status.
    auto running = asio::co_spawn(strand, run_on_strand(std::move(handle)), asio::use_awaitable);
    co_return co_await std::move(running);
}

}  // namespace qelt_core::daemon
