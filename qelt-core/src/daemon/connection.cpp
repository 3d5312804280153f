/*
 * Runs the life of one bus session: connect, subscribe to the inbox, announce, and later say
 * goodbye and close. reconnect_transport drives a whole round by closing the held transport,
 * calling open_transport, passing a success to announce_online and then storing the result in
 * BusConnection. Failed opens share outage_started there, which decides how loudly they are
 * logged, and the back-off decides when the next tick falls due. LinkChanges stands apart: the
 * session raises link states into it from its own strand, and the daemon loop picks them up later.
 */
#include "daemon/connection.hpp"

#include <boost/asio/this_coro.hpp>

#include "foundation/log.hpp"
#include "foundation/settings.hpp"

namespace qelt_core::daemon {
namespace {

constexpr std::string_view kTarget = "qelt_core::daemon::connection";
constexpr std::string_view kZenohTarget = "qelt_core::transport::zenoh";
constexpr std::string_view kAgentVersion = QELT_VERSION;

// Classifiers have no serving record to look at, so serving_status_of needs this test to treat
// them as serving whenever they are installed.
bool is_classifier(const desired::Pipeline& p) {
    return std::holds_alternative<desired::ImageClassifier>(p) || std::holds_alternative<desired::AudioClassifier>(p);
}

// The first failure of an outage starts the clock and so reads 0 s. Seconds are truncated: a
// failure after 29.9 s still counts as 29 and logs at Info, one after 30 s logs at Warn. Short
// router restarts therefore stay out of the warnings.
void record_connect_failure(BusConnection& connection, const CoreError& error) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(bus_outage_elapsed(connection));
    const auto level = elapsed.count() <= 29 ? log::Level::Info : log::Level::Warn;
    log::emit(level, kTarget, "zenoh connect failed; will retry", {log::field("error", error.text())});
}

}  // namespace

void LinkChanges::raise(transport::zenoh::LinkState state) {
    // Counted before pending_ is set, so a loop that takes the pending change also sees the new
    // count.
    if (state == transport::zenoh::LinkState::Up) ++ups_;
    pending_ = true;
    // The callback is copied under the lock and called after it is released, so a wake that calls
    // on_raise again cannot deadlock on mutex_.
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
    }
    if (wake) wake();
}

// Replaces the earlier callback; an empty function turns waking off. A change raised before this
// call does not trigger the new callback, but it stays visible through pending().
void LinkChanges::on_raise(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void advance_reconnect_backoff(bool connected, ReconnectTick& tick, transport::zenoh::ReconnectBackoff& backoff,
                               Clock::Instant now) {
    if (connected) {
        backoff.link_up(now);
        return;
    }
    // link_down has to come before next_wait, because the wait is drawn from the back-off's state
    // after this failure. The new due time overwrites the regular period: a failure at t with a
    // drawn wait of 1.5 s makes the tick due at t + 1.5 s instead of t + 30 s.
    backoff.link_down(now);
    tick.next_due = now + backoff.next_wait();
}

Clock::Duration bus_outage_elapsed(BusConnection& connection) {
    const auto now = connection.clock->now();
    if (!connection.outage_started) connection.outage_started = now;
    const auto elapsed = now - *connection.outage_started;
    // A clock that reads earlier than the stored start gives zero instead of a negative duration.
    return elapsed < Clock::Duration::zero() ? Clock::Duration::zero() : elapsed;
}

transport::ModelStatusMessage serving_status_of(const desired::PipelineEntry& entry) {
    transport::ModelStatusMessage message;
    message.installed = entry.installed;
    message.running = entry.active;
    const auto& p = entry.pipeline;
    std::optional<std::uint16_t> port;
    // The port stays empty for classifiers. A language model reports serve_port(), while a
    // transcriber prefers the port in its own serving record and falls back to stt_backend_port().
    // For example, an installed transcriber whose record names 9000 reports 9000.
    bool has_serving = is_classifier(p);
    if (auto* llm = std::get_if<desired::LanguageModel>(&p); llm && llm->serving) {
        has_serving = true;
        port = serve_port();
    } else if (auto* stt = std::get_if<desired::AudioTranscriber>(&p); stt && stt->serving) {
        has_serving = true;
        port = stt->serving->port ? *stt->serving->port : stt_backend_port();
    }
    const bool served = entry.installed && has_serving;
    message.serving = served;
    // The pid fields carry a constant 1 and are not looked up from a process. pid follows `active`
    // alone, serving_pid follows `served`, so an installed but inactive classifier reports a
    // serving_pid and no pid.
    if (entry.active) message.pid = 1;
    if (served) {
        message.serving_pid = 1;
        message.serving_port = port;
    }
    return message;
}

// Every failure path returns an empty OpenedTransport, which keeps the all-or-nothing rule of that
// struct. Without a session nothing is tried, and no outage begins.
boost::asio::awaitable<OpenedTransport> open_transport(BusConnection& connection,
                                                      std::optional<session::Session> session) {
    if (!session) co_return OpenedTransport{};
    const std::string device_id = session->identity.device_id;
    auto config = transport::build_zenoh_config(session->transport);
    if (!config) {
        record_connect_failure(connection, config.error());
        co_return OpenedTransport{};
    }
    if (connection.tls_root_ca) config->tls_root_ca_certificate = connection.tls_root_ca;
    auto options = connection.session_options;
    if (!options.clock) options.clock = connection.clock;
    // The hook captures the shared LinkChanges pointer and not the connection, so a late link
    // event from the session's strand still finds a live object. A hook already present in the
    // options runs first.
    options.on_link_state = [changes = connection.link_changes, also = options.on_link_state](auto state) {
        if (also) also(state);
        changes->raise(state);
    };
    // Copied for the log line below, since config is moved into the open call.
    const auto endpoints = config->connect_endpoints;
    auto opening = transport::Transport::open(device_id, session->routes, std::move(*config), std::move(options));
    auto opened = co_await std::move(opening);
    if (!opened) {
        // A stop cut the attempt short: nothing failed that a retry would mend.
        if (opened.error().kind() == ErrorKind::Cancelled) {
            log::info(kTarget, "zenoh connect abandoned: stopping");
            co_return OpenedTransport{};
        }
        record_connect_failure(connection, opened.error());
        co_return OpenedTransport{};
    }
    log::info(kZenohTarget, "zenoh session open", {log::field_list("endpoints", endpoints)});
    transport::Transport bus = std::move(*opened);

    auto inbox_key = transport::build_inbox_key(bus);
    Result<std::shared_ptr<transport::zenoh::Subscriber>> inbox = inbox_key ? Result<std::shared_ptr<transport::zenoh::Subscriber>>() : fail(inbox_key.error());
    if (inbox_key) {
        auto declaring = bus.subscribe(*inbox_key);
        inbox = co_await std::move(declaring);
    }
    if (!inbox) {
        log::warn(kTarget, "command subscription failed", {log::field("error", inbox.error().text())});
        // A session without its inbox could not receive commands, so it is closed here and the
        // attempt counts as not connected.
        auto closing = bus.close();
        co_await std::move(closing);
        co_return OpenedTransport{};
    }
    // The outage ends only once the subscription stands too; a session that merely opened does not
    // clear it.
    connection.outage_started.reset();
    OpenedTransport out;
    out.inbox = *inbox;
    out.publisher = bus;
    out.transport = std::move(bus);
    co_return out;
}

boost::asio::awaitable<void> announce_online(std::optional<transport::Transport> publisher,
                                             std::vector<desired::PipelineEntry> pipelines,
                                             std::function<boost::asio::awaitable<void>()> resubmit) {
    if (publisher) {
        auto publishing = transport::publish_lifecycle(*publisher, {"online", std::string(kAgentVersion)});
        (void)co_await std::move(publishing);
    }
    // Publish results are discarded one by one, so one failed status does not keep the later
    // pipelines or the resubmit from running.
    for (const auto& entry : pipelines) {
        auto message = serving_status_of(entry);
        auto publishing = transport::publish_model_status(publisher, entry.pipeline.pipeline_id(), message);
        (void)co_await std::move(publishing);
    }
    if (resubmit) {
        auto submitting = resubmit();
        co_await std::move(submitting);
    }
}

boost::asio::awaitable<void> announce_offline_and_close(transport::Transport bus) {
    // The put only queues the message, so it is bounded well inside the 3 s allowance; the
    // session's close then flushes it and is itself bounded by the session.
    {
        auto publishing = transport::publish_lifecycle(bus, {"offline", std::string(kAgentVersion)});
        (void)co_await std::move(publishing);
    }
    auto closing = bus.close();
    co_await std::move(closing);
}

boost::asio::awaitable<void> reconnect_transport(BusConnection& connection,
                                                 std::optional<session::Session> session,
                                                 std::vector<desired::PipelineEntry> pipelines,
                                                 std::function<boost::asio::awaitable<void>()> resubmit) {
    // The exchange empties connection.transport before the first await, so connected() answers
    // false for the rest of the round, until the new transport is stored below.
    if (auto held = std::exchange(connection.transport, std::nullopt)) {
        auto closing = announce_offline_and_close(std::move(*held));
        co_await std::move(closing);
    }
    auto opening = open_transport(connection, std::move(session));
    OpenedTransport opened = co_await std::move(opening);
    if (opened.transport) {
        auto announcing = announce_online(opened.publisher, std::move(pipelines), std::move(resubmit));
        co_await std::move(announcing);
    }
    // Stored after a failed open as well: the empty values then clear the old inbox and publisher.
    // The back-off must come last because it reads connected() from the transport just stored.
    connection.inbox = std::move(opened.inbox);
    connection.publisher = std::move(opened.publisher);
    connection.transport = std::move(opened.transport);
    advance_reconnect_backoff(connection.connected(), connection.tick, connection.backoff, connection.clock->now());
}

boost::asio::awaitable<bool> probe_registration_on_connect(
    bool without_transport, bool has_session,
    std::function<boost::asio::awaitable<Status>()> fetch_available_models,
    std::function<void()> warn_device_unknown) {
    if (!without_transport || !has_session || !fetch_available_models) co_return false;
    auto fetching = fetch_available_models();
    Status listed = co_await std::move(fetching);
    // A successful listing proves the device is known. Other failures, such as a network error or
    // a 500, say nothing about the registration and answer false.
    if (listed) co_return false;
    const auto& error = listed.error();
    if (error.kind() == ErrorKind::ControlApi &&
        (error.status() == 401 || error.status() == 403 || error.status() == 404)) {
        if (warn_device_unknown) warn_device_unknown();
        co_return true;
    }
    co_return false;
}

}  // namespace qelt_core::daemon
