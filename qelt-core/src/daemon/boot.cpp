#include "daemon/boot.hpp"

#include "foundation/read_file.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/cloud_keys.hpp"
#include "daemon/credential_holder.hpp"
#include "daemon/serving.hpp"
#include "daemon/status.hpp"
#include "desired/model_file_path.hpp"
#include "desired/store.hpp"
#include "engines/agent_framework.hpp"
#include "engines/build_fetch.hpp"
#include "engines/classifier/classifier_engine.hpp"
#include "engines/gpu.hpp"
#include "engines/llm.hpp"
#include "engines/sizing.hpp"
#include "engines/stt.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/blocking.hpp"
#include "foundation/debug_quoted.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"
#include "onboard/session_file.hpp"
#include "reconciler/reconciler.hpp"
#include "serve/agent_runtime.hpp"
#include "serve/gateway.hpp"
#include "system/files.hpp"
#include "telemetry/health_layer.hpp"
#include "telemetry/log_trim.hpp"
#include "update/boot_guard.hpp"

namespace qelt_core::daemon {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = kDaemonTarget;
constexpr std::size_t kBlockingThreads = 4;

// The secrets of a session that no bus log record or health problem may show.
void register_session_secrets(const std::optional<session::Session>& session) {
    std::vector<std::string> secrets;
    if (session) {
        secrets.push_back(session->identity.api_key);
        secrets.push_back(session->transport.password);
    }
    telemetry::set_log_secret_values(std::move(secrets));
}

// The test-crash marker lets a release pipeline prove that a broken update is rolled back: a
// start of the version it names fails.
bool test_crash_marker_names_this_version(const Root& root) {
    // A marker that cannot be read names no version.
    const auto read = read_whole_file(test_crash_marker_path(root));
    if (!read) return false;
    const std::string& text = *read;
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return false;
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1) == kAgentVersion;
}

std::optional<std::uint64_t> logs_folder_job(const Root& root) {
    telemetry::trim_logs_folder(logs_dir(root));
    return system::free_bytes(root);
}

struct RunningMarker {
    bool existed = false;
    Status written;
};

RunningMarker write_running_marker(const fs::path& marker) {
    RunningMarker out;
    std::error_code ec;
    out.existed = fs::exists(marker, ec) && !ec;
    out.written = save_file_atomic(marker, "", AtomicWriteFlags{.owner_only = true, .durable = false});
    return out;
}

bool is_serving_entry(const desired::PipelineEntry& entry) {
    if (!entry.installed) return false;
    if (desired::is_classifier(entry.pipeline)) return true;
    return desired::has_serving_section(entry.pipeline);
}

SharedNames shared_names(std::set<std::string> names) {
    return std::make_shared<const std::set<std::string>>(std::move(names));
}

// A classifier worker's detections go to the main loop without waiting: a full or closed
// channel refuses them, and the worker drops them with a warning.
engines::classifier::DetectionSender detection_sender(std::shared_ptr<DetectionChannel> channel) {
    return [channel = std::move(channel)](engines::classifier::DetectionMessage message) {
        ClassifierDetection detection{std::move(message.pipeline_id), message.result.model_output,
                                      message.result.model_output_confidence, std::move(message.result)};
        return channel->try_send(boost::system::error_code{}, std::move(detection));
    };
}

// The engines in the order every pass walks them: language models, speech to text, then
// the classifiers.
reconciler::EngineList build_engines(const asio::any_io_executor& pool, std::shared_ptr<DetectionChannel> detections,
                                    std::optional<engines::classifier::CaptureDevices> capture,
                                    const std::shared_ptr<const FreeDiskGauge>& free_disk,
                                    const std::shared_ptr<routing::Breaker>& breaker) {
    reconciler::EngineList list;
    list.push_back(
        std::make_unique<engines::LanguageModelEngine>(pool, engines::store_build_fetcher(pool), free_disk, breaker));
    list.push_back(std::make_unique<engines::SpeechToTextEngine>(engines::store_build_fetcher(pool), free_disk));
    std::optional<engines::classifier::DetectionSender> sender;
    if (detections) sender = detection_sender(std::move(detections));
    list.push_back(std::make_unique<engines::classifier::ClassifierEngine>(
        pool, engines::store_build_fetcher(pool), std::move(sender),
        capture ? std::move(*capture) : engines::classifier::system_capture_devices()));
    return list;
}

reconciler::ReconcilerHandle spawn_reconciler(const asio::any_io_executor& executor, ReconcilerInputs inputs,
                                  std::optional<engines::agent::AgentConfig> agent_config) {
    reconciler::ReconcilerOptions options;
    options.data_root = std::move(inputs.root);
    options.engines =
        build_engines(inputs.blocking, inputs.detections, std::move(inputs.classifier_capture), inputs.free_disk,
                      inputs.breaker);
    if (agent_config) options.agent = engines::agent::AgentSidecar{std::move(*agent_config), std::nullopt};
    options.pool = std::move(inputs.blocking);
    options.clock = std::move(inputs.clock);
    return reconciler::reconciler_spawn(executor, std::move(options));
}

// The hand-over as the start-up fills it in.
struct Parts {
    std::optional<reconciler::ReconcilerHandle> reconciler;
    std::shared_ptr<DetectionChannel> detections;
    BusConnection connection;
    fs::path running_marker;
    bool previous_run_unclean = false;
    DaemonCells cells;
    std::shared_ptr<routing::Router> router;
    std::shared_ptr<routing::Breaker> breaker;
    std::shared_ptr<WatchSender<routing::SharedServingRoutes>> serving_routes;
    std::shared_ptr<serve::ServeSampleChannel> usage;
    std::optional<WatchReceiver<bool>> lan_state;
    std::shared_ptr<const AgentLock> lock;
};

// Runs the serving gateway; nothing restarts it, so its end is only logged.
void spawn_serving_gateway(const asio::any_io_executor& executor, serve::GatewayInputs inputs,
                           serve::GatewayOptions options) {
    asio::co_spawn(executor, serve::run_serving_proxy(std::move(inputs), std::move(options)),
                   [](std::exception_ptr failure, Status ended) {
                       if (failure) {
                           log::error(kTarget, "serving proxy failed", {log::field("error", "the gateway task threw")});
                       } else if (!ended) {
                           log::error(kTarget, "serving proxy failed", {log::field("error", ended.error().text())});
                       }
                   });
}

// The refresher's hand-off to the serving gateway: the routes rebuilt from the desired route,
// the enrolment and the fetched keys, published when they changed.
struct PublishServingRoutes {
    std::shared_ptr<WatchSender<routing::SharedServingRoutes>> routes;
    void operator()(const routing::Route& route, const control::SharedControlClient& client,
                    const ProviderKeyMap& keys) const {
        const bool enrolled = client && client->identity();
        routing::resolve_cloud_routes(route, enrolled, keys, *routes);
    }
};

}  // namespace

NewDaemonHandle new_daemon_handle(const asio::any_io_executor& executor, Root root, bool headless,
                                  DaemonOptions options) {
    if (!options.clock) options.clock = system_clock();
    DaemonHandle handle{
        .root = std::move(root),
        .status = WatchSender<status::StatusSnapshot>(new_status_snapshot()),
        .commands = make_local_command_channel(executor),
        .headless = headless,
        .options = std::move(options),
        .blocking = std::make_shared<BlockingPool>(kBlockingThreads),
    };
    handle.refusals = std::make_shared<log::RefusalWarnings>(handle.options.clock);
    auto status = handle.status.subscribe();
    auto commands = handle.commands;
    return NewDaemonHandle{std::move(handle), std::move(status), std::move(commands)};
}

std::set<std::string> serving_origins(const desired::DesiredState& desired) {
    std::set<std::string> origins;
    for (const auto& entry : desired.pipelines) {
        if (!entry.installed) continue;
        if (const auto* llm = std::get_if<desired::LanguageModel>(&entry.pipeline); llm && llm->serving) {
            origins.insert(llm->serving->origins.begin(), llm->serving->origins.end());
        } else if (const auto* stt = std::get_if<desired::AudioTranscriber>(&entry.pipeline); stt && stt->serving) {
            origins.insert(stt->serving->origins.begin(), stt->serving->origins.end());
        }
    }
    return origins;
}

asio::awaitable<std::set<std::string>> compute_peer_offers(const desired::DesiredState& desired,
                                                           const DaemonHandle& handle) {
    std::vector<engines::ModelSpec> served_specs;
    std::vector<std::string> served_names;
    for (const auto& entry : desired.pipelines) {
        if (!is_serving_entry(entry)) continue;
        auto file = desired::resolve_model_file_path(entry.pipeline, handle.root);
        if (!file) continue;
        served_specs.push_back(engines::ModelSpec{file->path, file->engine.n_ctx, file->engine.n_gpu_layers});
        served_names.push_back(desired::pipeline_alias(entry.pipeline));
    }
    auto estimating = run_blocking(handle.blocking_executor(), [specs = served_specs]() -> Result<std::uint8_t> {
        std::vector<ModelSizing> sizing;
        for (const auto& f : engines::size_models_quiet(specs)) sizing.push_back(ModelSizing{f.size_bytes, f.kv_bytes, f.context});
        return memory_fit_tier(sizing);
    });
    auto estimated = co_await std::move(estimating);
    const std::uint32_t limit = estimated ? *estimated : 0;
    // Only served language models are offered to peers; the warning counts what is served.
    std::set<std::string> offers = desired::collect_peer_offers(desired, limit);
    if (offers.empty() && limit < served_names.size()) {
        log_serving_overcommit(*handle.serving_warnings, served_names.size(), static_cast<std::uint8_t>(limit));
    }
    co_return offers;
}

void submit_desired_state(const reconciler::JobSender& jobs, const desired::DesiredState& desired) {
    jobs.submit_desired_state(desired);
}

asio::awaitable<void> maintain_logs_dir(DaemonState& state, const DaemonHandle& handle, bool force) {
    const auto now = handle.options.clock->now();
    if (!force && state.last_logs_job) {
        if (now < *state.last_logs_job || now - *state.last_logs_job < kLogsJobSpacing) co_return;
    }
    auto job = run_blocking(handle.blocking_executor(),
                            [root = handle.root]() -> Result<std::optional<std::uint64_t>> { return logs_folder_job(root); });
    auto measured = co_await std::move(job);
    state.last_logs_job = now;
    if (measured) {
        state.free_disk_bytes = *measured;
        handle.free_disk->store(*measured);
    }
}

namespace {

// The data root, then its lock: a second agent on the same root must not take over the
// control socket or the state files of the first. Writes that a kill cut short leave their
// temporary files behind; with the lock held no other agent is writing here, and a live
// writer's files are kept anyway.
Result<std::shared_ptr<const AgentLock>> claim_data_root(const Root& root) {
    if (auto made = ensure_store_dirs(root); !made) return fail(made.error());
    auto secured = secure_store_dirs(root);
    if (!secured) return fail(secured.error());
    if (!secured->empty()) {
        std::string folders;
        for (const auto& dir : *secured) folders += (folders.empty() ? "" : ", ") + debug::quoted(dir.string());
        log::warn(kTarget, "data folders were open to other users; made them owner-only",
                  {log::field("folders", fmt::format("[{}]", folders))});
    }
    auto lock = acquire_agent_lock(root);
    if (!lock) return fail(lock.error());
    std::size_t removed = 0;
    for (const auto& dir : {root, state_dir(root)}) removed += remove_stale_temporaries(dir).size();
    if (removed > 0) log::info(kTarget, "removed temporary files of interrupted writes", {log::field("count", removed)});
    return std::make_shared<const AgentLock>(std::move(*lock));
}

// The stored session, or none (unreadable or not onboarded) with a line that says why.
std::optional<session::Session> load_session_or_none(const Root& root) {
    auto loaded = onboard::load_session(root);
    if (!loaded) {
        log::warn(kTarget, "session unreadable; starting unonboarded", {log::field("error", loaded.error().text())});
        return std::nullopt;
    }
    if (!*loaded) {
        log::info(kTarget, fmt::format("not onboarded; run: {}", format_command_hint("register --registration-key <key>")));
        return std::nullopt;
    }
    log::info(kTarget, "session loaded",
              {log::field("device", (*loaded)->identity.device_id), log::field("api", (*loaded)->identity.api_url)});
    return std::move(**loaded);
}

// The desired state, saved on every start so that a file of an older shape is rewritten in the
// current one; an unchanged one is left alone.
Result<desired::DesiredState> load_desired_state(const Root& root) {
    auto desired = desired::desired_state_load(root);
    if (!desired) return fail(desired.error());
    desired::mark_installed_pipelines(*desired, root);
    if (auto saved = desired::desired_state_save_if_changed(*desired, root); !saved) return fail(saved.error());
    return desired;
}

// The running marker: found at start-up, it tells that the previous run ended without a clean
// stop. A marker that cannot be written only costs that knowledge next time.
asio::awaitable<void> mark_running(const DaemonHandle& handle, Parts& handover) {
    handover.running_marker = running_marker_path(handle.root);
    auto marking = run_blocking(handle.blocking_executor(), [marker = handover.running_marker]() -> Result<RunningMarker> {
        return write_running_marker(marker);
    });
    auto marked = co_await std::move(marking);
    if (marked) {
        handover.previous_run_unclean = marked->existed;
        if (!marked->written) {
            log::warn(kTarget, "running marker not written; the next start can't tell a crash from a quit",
                      {log::field("error", marked->written.error().text())});
        }
    } else {
        log::warn(kTarget, "running marker not written; the next start can't tell a crash from a quit",
                  {log::field("error", marked.error().text())});
    }
}

// The control socket answers Status from the watch, so it is served even while the loop is busy.
void spawn_control_socket(const asio::any_io_executor& executor, DaemonHandle& handle,
                          std::shared_ptr<const AgentLock> lock) {
    auto serving = ipc_listener_task(handle.root, std::move(lock), handle.status.subscribe(), handle.commands);
    asio::co_spawn(executor, std::move(serving), [](std::exception_ptr, Status served) {
        if (!served) log::error(kTarget, "control socket failed", {log::field("error", served.error().text())});
    });
}

// The cells the serving side reads: the route, the policy's key ids, the allowed origins, the
// models offered to peers and the LAN switch; and the router with the stored policy.
asio::awaitable<void> publish_routing_state(const DaemonState& state, const DaemonHandle& handle, Parts& handover) {
    handover.cells.route.send(state.desired.routing);
    handover.cells.key_ids.send(routing::policy_key_ids(state.desired.routing_policy));
    handover.cells.origins.send(shared_names(serving_origins(state.desired)));
    {
        auto computing = compute_peer_offers(state.desired, handle);
        handover.cells.peer_offers.send(shared_names(co_await std::move(computing)));
    }
    handover.router = std::make_shared<routing::Router>();
    if (state.desired.routing_policy) {
        if (auto installed = routing::install_routing_policy(*handover.router, *state.desired.routing_policy);
            !installed) {
            log::warn(kTarget, "stored routing policy rejected; running the route",
                      {log::field("error", installed.error().text())});
        }
    }
    handover.cells.lan_switch.send(state.desired.peer_serving_enabled);
}

// The breaker, the first serving routes, the agent backend and the serving gateway, with the
// tasks that keep the membership credential and the cloud keys fresh for the gateway.
void start_serving(const asio::any_io_executor& executor, const DaemonState& state, const DaemonHandle& handle,
                   bool agent_configured, Parts& handover) {
    if (!handover.breaker) handover.breaker = std::make_shared<routing::Breaker>(handle.options.clock);
    handover.serving_routes = std::make_shared<WatchSender<routing::SharedServingRoutes>>(
        std::make_shared<const routing::ServingRoutes>(routing::initial_serving_routes(state.desired.routing)));
    WatchSender<credential::CredentialState> credentials(credential::empty_verifier());
    {
        WatchSender<bool> lan_state(false);
        handover.lan_state = lan_state.subscribe();
        serve::GatewayInputs inputs{handover.serving_routes->subscribe(),
                                    handover.cells.origins.subscribe(),
                                    handover.cells.peer_offers.subscribe(),
                                    handover.cells.signals.subscribe(),
                                    credentials.subscribe(),
                                    handover.cells.lan_switch.subscribe(),
                                    std::move(lan_state),
                                    handover.usage,
                                    serve::new_agent_backend(executor, agent_configured),
                                    handover.router,
                                    handover.breaker,
                                    handle.options.clock};
        spawn_serving_gateway(executor, std::move(inputs), handle.options.gateway);
    }
    {
        auto refreshing = refresh_membership_credential(handover.cells.control_client.subscribe(),
                                                        std::move(credentials), handle.options.clock);
        asio::co_spawn(executor, std::move(refreshing), asio::detached);
    }
    {
        auto refreshing = refresh_cloud_keys(handover.cells.route.subscribe(), handover.cells.key_ids.subscribe(),
                                             handover.cells.control_client.subscribe(), ResolveCloudRoutes(PublishServingRoutes{handover.serving_routes}),
                                             handle.options.clock);
        asio::co_spawn(executor, std::move(refreshing), asio::detached);
    }
}

// The first bus connection, and the reconnect tick and back-off set from its outcome.
asio::awaitable<void> connect_bus(const DaemonState& state, const DaemonHandle& handle, BusConnection& connection) {
    connection.clock = handle.options.clock;
    connection.session_options = handle.options.bus_options;
    connection.session_options.cancel = handle.stopping;
    if (!connection.session_options.refusals) connection.session_options.refusals = handle.refusals;
    connection.tls_root_ca = handle.options.bus_tls_root_ca;
    {
        auto opening = open_transport(connection, state.session);
        OpenedTransport opened = co_await std::move(opening);
        connection.inbox = std::move(opened.inbox);
        connection.publisher = std::move(opened.publisher);
        connection.transport = std::move(opened.transport);
    }
    const auto now = handle.options.clock->now();
    connection.tick.next_due = now;
    connection.backoff.reset();
    advance_reconnect_backoff(connection.connected(), connection.tick, connection.backoff, now);
}

}  // namespace

asio::awaitable<Result<Booted>> daemon_boot(DaemonHandle& handle) {
    const Root& root = handle.root;
    auto executor = co_await asio::this_coro::executor;

    auto lock = claim_data_root(root);
    if (!lock) co_return fail(lock.error());

    // A rollback replaces the process and never returns here.
    if (auto guarded = update::run_update_boot_guard(root, handle.options.reexec); !guarded) {
        log::warn(kTarget, "update boot guard failed", {log::field("error", guarded.error().text())});
    }
    // A release pipeline's proof that a broken update is rolled back: this start fails.
    if (test_crash_marker_names_this_version(root)) co_return fail(CoreError::message("test-crash marker"));

    log::info(kTarget, "quorvane daemon starting",
              {log::field("version", kAgentVersion), log::field("root", root),
               log::field("edition", edition_name(handle.headless)), log::field("channel", "prod")});

    // The stored state: the session (its secrets masked in every log from here on) and the
    // desired state.
    DaemonState state;
    state.session = load_session_or_none(root);
    register_session_secrets(state.session);
    auto desired = load_desired_state(root);
    if (!desired) co_return fail(desired.error());
    state.desired = std::move(*desired);

    Parts handover;
    handover.lock = *lock;
    {
        auto marking = mark_running(handle, handover);
        co_await std::move(marking);
    }

    // The reconciler with its engines, fed by the detections channel; the disk is measured
    // and the GPUs probed (on a thread of their own) first, so that the first sizing may
    // already know them.
    auto agent_config = engines::agent::agent_config_from_env(root);
    const bool agent_configured = agent_config.has_value();
    handover.detections = std::make_shared<DetectionChannel>(executor, kDetectionChannelCapacity);
    {
        auto measuring = maintain_logs_dir(state, handle, true);
        co_await std::move(measuring);
    }
    engines::start_gpu_detection(engine_dir(root, "llm") / "llama");
    {
        // Made before the gateway, so that the engines can tell it their readiness from the start.
        handover.breaker = std::make_shared<routing::Breaker>(handle.options.clock);
        ReconcilerInputs inputs{root,          handle.blocking_executor(),       handle.options.clock, handover.detections,
                                handle.options.classifier_capture, handle.free_disk, handover.breaker};
        handover.reconciler = handle.options.reconciler
                                  ? handle.options.reconciler(executor, std::move(inputs))
                                  : spawn_reconciler(executor, std::move(inputs), std::move(agent_config));
    }

    spawn_control_socket(executor, handle, *lock);

    // The serving side: usage samples, the control-plane client, the routing cells, then the
    // gateway with its refreshers.
    handover.usage = std::make_shared<serve::ServeSampleChannel>(executor, serve::kServeSampleCapacity);
    state.control_client = control::new_shared_control_client(
        executor, state.session ? std::optional(state.session->identity) : std::nullopt, handle.options.http_options);
    handover.cells.control_client.send(state.control_client);
    {
        auto publishing = publish_routing_state(state, handle, handover);
        co_await std::move(publishing);
    }
    start_serving(executor, state, handle, agent_configured, handover);

    // The bus last, once everything its commands reach is running. The telemetry collector
    // is built with the metrics, by the main loop.
    {
        auto connecting = connect_bus(state, handle, handover.connection);
        co_await std::move(connecting);
    }
    state.last_logs_job = handle.options.clock->now();

    co_return Booted{std::move(state),
                     BootHandover{std::move(*handover.reconciler), std::move(handover.detections),
                                  std::move(handover.connection), std::move(handover.running_marker),
                                  handover.previous_run_unclean, std::move(handover.cells),
                                  std::move(handover.router), std::move(handover.breaker),
                                  std::move(handover.serving_routes), std::move(handover.usage),
                                  std::move(handover.lan_state), std::move(handover.lock)}};
}

}  // namespace qelt_core::daemon
