/*
 * Turns a model path into a ready classifier: manifest, file type check, LiteRT runtime, model,
 * input settings and labels, in that order. The cheap checks come first, so a bad manifest or an
 * unsupported file ends the load before a runtime is fetched or started. The runtime lives in the
 * caller's slot and is shared by later loads, whereas the settings and the model belong to the one
 * classifier being built. File reads, the runtime start and the model load go through the blocking
 * pool, and the coroutine awaits each of them before going on.
 */
#include "engines/classifier/classifier_model.hpp"

#include "engines/classifier/input_settings.hpp"
#include "engines/classifier/labels.hpp"
#include "foundation/blocking.hpp"
#include "foundation/log.hpp"
#include "foundation/read_file.hpp"
#include "foundation/settings.hpp"
#include "foundation/utf8.hpp"

namespace qelt_core::engines::classifier {
namespace {

namespace asio = boost::asio;

// The manifest beside the model, none when there is no such file.
asio::awaitable<Result<std::optional<ClassifierManifest>>> read_manifest(asio::any_io_executor pool,
                                                                       std::filesystem::path path) {
    return run_blocking(pool, [path = std::move(path)]() -> Result<std::optional<ClassifierManifest>> {
        auto text = read_whole_file(path);
        if (!text) {
            const auto& e = text.error();
            // Only a missing file counts as having no manifest. Another read error, such as denied
            // permission, fails the load, so that derived settings never silently replace a
            // manifest that exists.
            if (e.kind() == ErrorKind::Io && e.io_error().code == std::errc::no_such_file_or_directory) {
                return std::optional<ClassifierManifest>();
            }
            return fail(e);
        }
        auto manifest = parse_classifier_manifest(*text);
        if (!manifest) return fail(CoreError::message("classifier manifest: " + manifest.error().text()));
        return std::optional<ClassifierManifest>(std::move(*manifest));
    });
}

// The started runtime of the slot, starting it the first time.
asio::awaitable<Result<SharedRuntime>> runtime_for(LitertSlot& slot, const ClassifierLoad& load,
                                                   transport::http::Client client, asio::any_io_executor pool,
                                                   const BuildFetcher& fetch) {
    // A started runtime wins over everything else. A remembered failure is returned at once,
    // before the environment variable is looked at, so it lasts as long as the slot does.
    if (slot.runtime) co_return slot.runtime;
    if (slot.runtime_failure) co_return fail(CoreError::message(*slot.runtime_failure));
    std::filesystem::path library;
    // A configured library path is used as it stands and skips the fetch.
    if (auto configured = env_text(kLitertLibraryEnv)) {
        library = *configured;
    } else {
        auto fetching = fetch(client, "litert", load.engine_dir);
        auto fetched = co_await std::move(fetching);
        if (!fetched) {
            const std::string text = "LiteRT runtime unavailable: " + fetched.error().text();
            // Only a build missing for this platform is remembered, since trying again would not
            // help. Other fetch errors, such as a network failure, leave the slot empty and the
            // next load fetches again.
            if (fetched.error().kind() == ErrorKind::PlatformArtifactMissing) slot.runtime_failure = text;
            co_return fail(CoreError::message(text));
        }
        library = load.engine_dir / "libLiteRt.so";
    }
    auto starting = run_blocking(pool, [library]() { return start_litert(library); });
    auto started = co_await std::move(starting);
    if (!started) co_return fail(std::move(started.error()));
    // The slot is filled only after a successful start, so a failed start is tried again by the
    // next load.
    slot.runtime = *started;
    co_return std::move(*started);
}

}  // namespace

asio::awaitable<Result<LoadedClassifier>> load_classifier_model(ClassifierLoad load, LitertSlot& slot,
                                                               transport::http::Client client,
                                                               asio::any_io_executor pool, BuildFetcher fetch) {
    auto reading = read_manifest(pool, manifest_path_for(load.model_path));
    auto manifest = co_await std::move(reading);
    if (!manifest) co_return fail(std::move(manifest.error()));
    if (!is_tflite_file(load.model_path)) {
        co_return fail(CoreError::message(utf8_lossy(load.model_path.string()) +
                                          ": only .tflite classifiers are supported in this build"));
    }
    auto starting = runtime_for(slot, load, client, pool, fetch);
    auto runtime = co_await std::move(starting);
    if (!runtime) co_return fail(std::move(runtime.error()));
    // The job holds its own share of the runtime and its own copy of the path, so it does not
    // depend on this coroutine's locals while it runs on the pool.
    auto loading = run_blocking(pool, [rt = *runtime, path = load.model_path]() { return load_litert_model(rt, path); });
    auto model = co_await std::move(loading);
    if (!model) co_return fail(std::move(model.error()));

    const TensorSpec& input = (*model)->input_spec();
    ClassifierManifest settings;
    // Two layers are unwrapped here: the Result was checked above, and this tests the optional
    // inside it. A manifest must agree with the model's input; without one, the settings come from
    // that input alone.
    if (*manifest) {
        if (auto fits = check_manifest_against_input(**manifest, input); !fits) co_return fail(std::move(fits.error()));
        settings = std::move(**manifest);
    } else {
        log::info(kClassifierTarget, "no classifier manifest; using the model's input shape and default scaling",
                  {log::field("model", load.model_path)});
        auto derived = derive_prep_from_input(input);
        if (!derived) co_return fail(std::move(derived.error()));
        settings = std::move(*derived);
    }

    const auto& output_dims = (*model)->output_spec().dims;
    // Labels given by the manifest are kept. Otherwise the last output dimension is taken as the
    // class count: an output of 1 × 1000 looks for a known list of 1000 labels. An output without
    // dimensions is skipped, because back() needs at least one.
    if (settings.labels.empty() && load.model_path.has_parent_path() && !output_dims.empty()) {
        if (auto list = known_label_list(settings.input, output_dims.back())) {
            auto fetching = fetch_known_labels(client, pool, std::move(*list), load.model_path.parent_path(),
                                               output_dims.back());
            // This step has no error branch: whatever list comes back is taken, and the load goes
            // on.
            settings.labels = co_await std::move(fetching);
        }
    }

    // The settings are complete at this point. From here on the classifier is handed out as
    // pointer to const, so its holders can share it without changing it.
    auto classifier = std::make_shared<ClassifierModel>(ClassifierModel{std::move(settings), std::move(*model)});
    co_return LoadedClassifier{classifier_model_id(load.model_path, load.pipeline_id), std::move(classifier)};
}

}  // namespace qelt_core::engines::classifier
