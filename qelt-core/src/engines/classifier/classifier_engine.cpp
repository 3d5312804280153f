/*
 * Keeps the loaded classifiers in step with the served pipelines. An apply drops entries that are
 * no longer served, loads the missing models and then starts or drops live workers. These steps
 * share the map from pipeline id to entry: loading fills it, the worker step looks up each
 * pipeline there, and the health queries read it. Loading therefore has to come first, as a
 * pipeline without an entry gets no worker. One pipeline's failure does not hold back the others;
 * it is logged, and the first error of a step is what that step returns.
 */
#include "engines/classifier/classifier_engine.hpp"

#include <set>

#include "foundation/blocking.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"

namespace qelt_core::engines::classifier {

namespace asio = boost::asio;

ClassifierEngine::ClassifierEngine(asio::any_io_executor pool, BuildFetcher fetch,
                                   std::optional<DetectionSender> detections, CaptureDevices devices)
    : pool_(std::move(pool)), fetch_(std::move(fetch)), detections_(std::move(detections)), devices_(std::move(devices)) {}

ClassifierEngine::~ClassifierEngine() = default;

bool ClassifierEngine::handles(std::string_view kind) const {
    return kind == "image_classifier" || kind == "audio_classifier";
}

asio::awaitable<Status> ClassifierEngine::apply(const ServedPipelines& pipelines, const std::filesystem::path& data_root,
                                                transport::http::Client client) {
    std::set<std::string> served;
    for (const auto& p : pipelines) served.insert(p.get().pipeline_id());
    // Erasing an entry also gives up its worker handle and the engine's share of the model.
    std::erase_if(classifiers_, [&](const auto& item) { return !served.contains(item.first); });

    auto loading = load_missing(pipelines, data_root, std::move(client));
    Status loaded = co_await std::move(loading);
    auto starting = run_workers(pipelines);
    Status started = co_await std::move(starting);
    // Workers are started even when a load failed, so the healthy pipelines still run. If both
    // steps failed, the load error is the one returned.
    co_return !loaded ? loaded : started;
}

asio::awaitable<Status> ClassifierEngine::load_missing(const ServedPipelines& pipelines,
                                                       const std::filesystem::path& data_root,
                                                       transport::http::Client client) {
    Status first_error = {};
    for (const auto& served : pipelines) {
        const desired::Pipeline& p = served.get();
        // The id alone decides whether to load. A pipeline whose load failed has no entry, so the
        // next apply tries it again.
        if (classifiers_.contains(p.pipeline_id())) continue;
        ClassifierLoad load{p.pipeline_id(), data_root / "models" / p.model_name(), data_root / "engines" / "classify"};
        auto loading = load_classifier_model(std::move(load), litert_, client, pool_, fetch_);
        auto loaded = co_await std::move(loading);
        const std::string alias = desired::pipeline_alias(p);
        if (!loaded) {
            log::warn(kClassifierTarget, "classifier model failed to load",
                      {log::field("alias", alias), log::field("error", loaded.error().text())});
            // A Status tests true while it holds no error, so this keeps the first failure and
            // later ones are only logged.
            if (first_error) first_error = fail(std::move(loaded.error()));
            continue;
        }
        classifiers_.insert_or_assign(p.pipeline_id(),
                                      Entry{std::move(loaded->model_id), std::move(loaded->classifier), std::nullopt});
        log::info(kClassifierTarget, "classifier model loaded", {log::field("alias", alias)});
    }
    co_return first_error;
}

asio::awaitable<Status> ClassifierEngine::run_workers(const ServedPipelines& pipelines) {
    if (!detections_) co_return Status{};
    Status first_error = {};
    for (const auto& served : pipelines) {
        auto found = classifiers_.find(served.get().pipeline_id());
        if (found == classifiers_.end()) continue;
        Entry& entry = found->second;
        if (!served.active()) {
            // Only the worker goes; the model stays in the map, so switching inference on again
            // needs no new load.
            entry.worker.reset();
            continue;
        }
        // A worker that is still going is left alone, which makes a repeated apply harmless to it.
        // A finished one falls through and is replaced below.
        if (entry.worker && !entry.worker->finished()) continue;
        LiveWorkerStart start{found->first, entry.model_id, entry.classifier, *detections_, devices_};
        // The start handshake may wait up to 10 s for the device: on the blocking pool, so the
        // reconciler's thread keeps serving the rest of the loop meanwhile.
        auto starting = run_blocking(pool_, [start = std::move(start)]() mutable { return start_live_worker(std::move(start)); });
        auto worker = co_await std::move(starting);
        if (!worker) {
            log::warn(kClassifierTarget, "live classification did not start", {log::field("error", worker.error().text())});
            if (first_error) first_error = fail(std::move(worker.error()));
            continue;
        }
        entry.worker = std::move(*worker);
    }
    co_return first_error;
}

status::EngineHealth ClassifierEngine::health(const ServedPipelines& pipelines) {
    status::EngineHealth h;
    h.kind = "classify";
    h.running = is_running();
    for (const auto& p : pipelines) {
        if (classifiers_.contains(p.get().pipeline_id())) h.models.push_back(desired::pipeline_alias(p.get()));
    }
    return h;
}

// An entry without a worker, such as a pipeline with inference switched off, does not count
// against the engine. An empty map or one finished worker makes the answer false until a later
// apply mends it.
bool ClassifierEngine::is_running() {
    if (classifiers_.empty()) return false;
    for (const auto& [id, entry] : classifiers_) {
        if (entry.worker && entry.worker->finished()) return false;
    }
    return true;
}

bool ClassifierEngine::is_unavailable() { return litert_.runtime_failure.has_value(); }

asio::awaitable<void> ClassifierEngine::stop() {
    // The LiteRT slot is not cleared, so an apply after a stop reuses the started runtime and
    // loads only the models again.
    classifiers_.clear();
    co_return;
}

}  // namespace qelt_core::engines::classifier
