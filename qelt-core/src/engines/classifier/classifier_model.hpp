#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engines/build_fetch.hpp"
#include "engines/classifier/litert.hpp"
#include "engines/classifier/manifest.hpp"
#include "transport/http/client.hpp"

// Loading one classifier pipeline's model: its manifest (or settings derived from the
// model), the LiteRT runtime, the compiled model and its labels.
namespace qelt_core::engines::classifier {

inline constexpr std::string_view kClassifierTarget = "qelt_core::engines::classifier";
inline constexpr std::string_view kLitertLibraryEnv = "QUORVANE_LITERT_LIB";

// The engine's hold on LiteRT, shared by all its loads: the runtime once started, or the
// remembered failure of a fetch that found no LiteRT build for this platform.
struct LitertSlot {
    SharedRuntime runtime;
    std::optional<std::string> runtime_failure;
};

// A loaded classifier, shared read-only between the engine and the pipeline's worker.
struct ClassifierModel {
    ClassifierManifest settings;  // the manifest in force, labels filled in when known
    std::shared_ptr<InferenceModel> model;
};

struct LoadedClassifier {
    std::string model_id;
    std::shared_ptr<const ClassifierModel> classifier;
};

struct ClassifierLoad {
    std::string pipeline_id;
    std::filesystem::path model_path;  // <root>/models/<model_name>
    std::filesystem::path engine_dir;  // <root>/engines/classify
};

// Loads one classifier. Blocking steps run on `pool`; the runtime comes from
// QUORVANE_LITERT_LIB or, fetched with `fetch` ("litert"), from the engine folder.
boost::asio::awaitable<Result<LoadedClassifier>> load_classifier_model(ClassifierLoad load, LitertSlot& slot,
                                                                      transport::http::Client client,
                                                                      boost::asio::any_io_executor pool,
                                                                      BuildFetcher fetch);

}  // namespace qelt_core::engines::classifier
