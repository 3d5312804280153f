/*
 * Serves language models through one llama-swap child process. apply passes the work to
 * apply_served, which fetches both programs, drops refused models, sizes the rest on the pool and
 * builds the configuration text; start_or_reload then writes that text and reloads or starts the
 * child. models and specs are matched by index all the way, so they must grow and shrink together.
 * applied_config_ and contexts_ remember the last apply, for the unchanged check and for health,
 * while readiness_ carries the state that the status and the gateway see.
 */
#include "engines/llm.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engines/gpu.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/blocking.hpp"
#include "engines/leftover_groups.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"

namespace qelt_core::engines {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct CapacityProbe {
    std::uint8_t capacity = 0;
    // An empty entry means that sizing gave no context for that model.
    std::vector<std::optional<std::uint32_t>> contexts;  // in the order of the specs
};

// Sizing reads model files and may run llama-server for the GPU list: blocking work.
struct ProbeJob {
    // The job holds copies of its inputs because it runs on a pool thread, apart from the engine's
    // own state.
    std::vector<ModelSpec> specs;
    fs::path llama_dir;
    bool llama_swap_running;
    Result<CapacityProbe> operator()() const {
        // Models loaded by a running llama-swap may hold GPU memory, and a new reading would count
        // it as taken; the list from the last detection is used instead.
        if (!llama_swap_running) detect_gpus(llama_dir, kGpuDetectionSpacing);
        const MemoryFacts memory = current_memory_facts();
        const auto footprints = size_models(specs, true, memory);
        CapacityProbe probe;
        probe.capacity = resident_capacity(footprints, memory.total_memory);
        for (const auto& f : footprints) probe.contexts.push_back(f.context);
        return probe;
    }
};

// Writes the configuration on the pool, so that waiting for the disk does not hold up the
// coroutine's executor.
struct WriteConfigJob {
    fs::path path;
    std::string bytes;
    Status operator()() const { return save_file_atomic(path, bytes, AtomicWriteFlags{.owner_only = false, .durable = true}); }
};

// The llama.cpp build has a directory of its own below the one that holds llama-swap. The fetch
// and the GPU detection must both use this path, since detection runs the program the fetch put
// there.
fs::path llama_dir_of(const fs::path& root) { return engine_dir(root, "llm") / "llama"; }

void log_llm_serving(const ServedPipelines& pipelines) {
    std::vector<std::string> aliases;
    for (const auto& p : pipelines) aliases.push_back(desired::pipeline_alias(p.get()));
    log::info(kLlmTarget, fmt::format("serving {} on port {} (llama-swap ui: http://127.0.0.1:{})",
                                      fmt::join(aliases, ", "), serve_port(), llm_backend_port()));
}

// Called with the models left after refusals, so the readiness board names only what the
// configuration carries.
std::vector<std::string> aliases_of(const std::vector<SwapModelInput>& models) {
    std::vector<std::string> aliases;
    for (const auto& m : models) aliases.push_back(m.alias);
    return aliases;
}

}  // namespace

std::vector<std::string> drop_refused_models(CollectedModels& collected, const fs::path& data_root) {
    std::vector<std::string> skipped;
    std::set<std::string> aliases;
    CollectedModels kept;
    for (std::size_t i = 0; i < collected.models.size(); ++i) {
        const SwapModelInput& model = collected.models[i];
        std::optional<std::string> why;
        // The path is checked before the alias is claimed. If two models share the alias "chat"
        // and the first has a refused path, the second is still served; if both paths are fine,
        // the first is kept and the second is skipped as a duplicate.
        if (auto ok = check_command_path("model", model_file_path(data_root, model.model_name)); !ok) {
            why = ok.error().text();
        } else if (!aliases.insert(model.alias).second) {
            why = fmt::format("duplicate serving alias '{}'", model.alias);
        }
        if (why) {
            log::warn(kLlmTarget, "model skipped; the others are served",
                      {log::field("model", model.alias), log::field("reason", *why)});
            skipped.push_back(fmt::format("{}: {}", model.alias, *why));
            continue;
        }
        // The model and its spec move together to keep the indexes equal. model refers to the
        // entry emptied here, so it must not be read after this line.
        kept.models.push_back(std::move(collected.models[i]));
        kept.specs.push_back(std::move(collected.specs[i]));
    }
    collected = std::move(kept);
    return skipped;
}

// Adds one entry to each list per language model, in the order of the pipelines; pipelines of
// other kinds are passed over.
CollectedModels collect_llm_models(const ServedPipelines& pipelines, const fs::path& data_root) {
    CollectedModels out;
    for (const auto& ref : pipelines) {
        const auto* llm = std::get_if<desired::LanguageModel>(&ref.get());
        if (!llm) continue;
        out.models.push_back(SwapModelInput{llm->pipeline_id, desired::pipeline_alias(ref.get()), llm->model_name, llm->engine});
        out.specs.push_back(ModelSpec{model_file_path(data_root, llm->model_name), llm->engine.n_ctx, llm->engine.n_gpu_layers});
    }
    return out;
}

LanguageModelEngine::LanguageModelEngine(asio::any_io_executor pool, BuildFetcher fetch,
                                         std::shared_ptr<const FreeDiskGauge> free_disk,
                                         std::shared_ptr<routing::Breaker> breaker)
    : SidecarEngine("llm", std::move(fetch), std::move(free_disk)), pool_(std::move(pool)) {
    // Until a model is applied, the gateway knows that nothing is served here.
    readiness_->breaker = std::move(breaker);
    publish_readiness(*readiness_);
}

// Wraps apply_served so that all its failing returns meet one check. A failure while an older
// llama-swap still runs is returned but not noted on the board, because that child may go on
// serving.
asio::awaitable<Status> LanguageModelEngine::apply(const ServedPipelines& pipelines, const fs::path& data_root,
                                                   transport::http::Client client) {
    auto applying = apply_served(pipelines, data_root, std::move(client));
    Status applied = co_await std::move(applying);
    // Models are deployed but nothing serves them: the gateway says why, not "nothing deployed".
    if (!applied && !pipelines.empty() && !is_running()) note_start_failure(applied.error().text());
    co_return applied;
}

asio::awaitable<Status> LanguageModelEngine::apply_served(const ServedPipelines& pipelines, const fs::path& data_root,
                                                          transport::http::Client client) {
    if (pipelines.empty()) {
        if (is_running()) log::info(kLlmTarget, "nothing left to serve; llama-swap stopped");
        co_await stop();
        co_return Status{};
    }
    const fs::path llm_dir = engine_dir(data_root, "llm");
    {
        // Both fetches come before anything touches the running child, so a failed download leaves
        // it as it was.
        auto fetching = fetch_(client, "llama-cpp", llama_dir_of(data_root));
        if (auto fetched = co_await std::move(fetching); !fetched) co_return fetched;
    }
    {
        auto fetching = fetch_(client, "llama-swap", llm_dir);
        if (auto fetched = co_await std::move(fetching); !fetched) co_return fetched;
    }

    CollectedModels collected = collect_llm_models(pipelines, data_root);
    readiness_->skipped = drop_refused_models(collected, data_root);
    if (collected.models.empty()) {
        // Nothing it can carry: what ran before goes, and the refusals stay in the status.
        log::warn(kLlmTarget, "no model left to serve; llama-swap stopped");
        // The list is set aside and put back, so it survives whatever stopping does to the board.
        std::vector<std::string> skipped = std::move(readiness_->skipped);
        co_await stop();
        readiness_->skipped = std::move(skipped);
        co_return Status{};
    }
    // is_running() is read here, before the job is handed over, so the pool thread does not look
    // at the sidecar.
    auto probing = run_blocking(pool_, ProbeJob{collected.specs, llama_dir_of(data_root), is_running()});
    auto probe = co_await std::move(probing);
    if (!probe) {
        co_return fail(CoreError::message(fmt::format("resident capacity probe failed: {}", probe.error().text())));
    }

    // The same number is stored under two keys: by alias for health, by pipeline id for the
    // configuration builder. A model "chat" of pipeline "p1" sized at 8192 gives contexts_["chat"]
    // and by_pipeline["p1"], both 8192. A model without a sized context appears in neither.
    contexts_.clear();
    std::map<std::string, std::uint32_t> by_pipeline;
    for (std::size_t i = 0; i < collected.models.size(); ++i) {
        if (!probe->contexts[i]) continue;
        contexts_[collected.models[i].alias] = *probe->contexts[i];
        by_pipeline[collected.models[i].pipeline_id] = *probe->contexts[i];
    }

    const SwapPorts ports{llama_server_base_port(), llm_backend_port(), serve_port()};
    auto config = build_swap_config(collected.models, data_root, by_pipeline, probe->capacity, ports);
    if (!config) co_return fail(std::move(config.error()));
    std::string bytes = write_swap_config(*config);

    // The same bytes on a live llama-swap: it already serves exactly this.
    if (applied_config_ == bytes && is_running()) co_return Status{};
    auto starting = start_or_reload(pipelines, data_root, std::move(bytes), std::move(client), aliases_of(collected.models));
    co_return co_await std::move(starting);
}

asio::awaitable<Status> LanguageModelEngine::start_or_reload(const ServedPipelines& pipelines, const fs::path& data_root,
                                                             std::string bytes, transport::http::Client client,
                                                             std::vector<std::string> aliases) {
    co_await drop_failed_child();
    {
        // The file must be in place before the reload or the start, since llama-swap reads it
        // then. The job gets a copy because bytes is still needed for applied_config_.
        auto writing = run_blocking(pool_, WriteConfigJob{swap_config_path(data_root), bytes});
        if (auto written = co_await std::move(writing); !written) co_return written;
    }
    // A reload keeps the same process and port, so only the list of models is published again and
    // no new health probe begins.
    if (is_running() && reload_sidecar(sidecar_)) {
        readiness_->models = std::move(aliases);
        publish_readiness(*readiness_);
        applied_config_ = std::move(bytes);
        log_llm_serving(pipelines);
        co_return Status{};
    }
    const std::uint16_t listen_port = llm_backend_port();
    // After a failed reload the old child still holds the port; the new start replaces it.
    if (!is_running()) {
        // A stranger on this port could answer the health check with 200 and be taken for the new
        // llama-swap.
        if (auto free = ensure_port_free(listen_port, "llama-swap"); !free) co_return free;
    }
    system::ProcessSpec command;
    command.program = (engine_dir(data_root, "llm") / "llama-swap").string();
    command.args = {"--config", swap_config_path(data_root).string(), "--listen", fmt::format("127.0.0.1:{}", listen_port)};
    attach_sidecar_log(command, llm_log_path(data_root), free_disk_.get());
    // Names state/llm.group, where end_leftover_groups looks on the next run; it is set before the
    // spawn so that it is known when the group starts.
    sidecar_.group_record = group_record_path(data_root, "llm");
    auto spawning = spawn_sidecar(sidecar_, std::move(command));
    if (auto spawned = co_await std::move(spawning); !spawned) co_return spawned;
    {
        auto probing = probe_readiness(std::move(client), listen_port, llm_log_path(data_root), std::move(aliases));
        co_await std::move(probing);
    }
    // Stored only at this point, so after a failed write or spawn a retry with these bytes is not
    // taken for work already done.
    applied_config_ = std::move(bytes);
    log_llm_serving(pipelines);
    co_return Status{};
}

// Lists each pipeline passed in, including those refused at the last apply, whose reasons
// fill_readiness copies into skipped. Contexts come from the last sizing and are left out for
// aliases without one.
status::EngineHealth LanguageModelEngine::health(const ServedPipelines& pipelines) {
    status::EngineHealth health;
    health.kind = "llm";
    health.running = is_running();
    fill_readiness(health, *readiness_, std::chrono::steady_clock::now());
    for (const auto& p : pipelines) {
        std::string alias = desired::pipeline_alias(p.get());
        if (const auto found = contexts_.find(alias); found != contexts_.end()) health.contexts[alias] = found->second;
        health.models.push_back(std::move(alias));
    }
    return health;
}

// With no stored bytes the next apply cannot match the unchanged check, so it writes the
// configuration and reloads or starts again.
void LanguageModelEngine::forget_applied() {
    applied_config_.reset();
    contexts_.clear();
}

}  // namespace qelt_core::engines
