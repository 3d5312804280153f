#pragma once

#include <map>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "engines/build_fetch.hpp"
#include "engines/classifier/capture.hpp"
#include "engines/classifier/classifier_model.hpp"
#include "engines/classifier/live.hpp"
#include "engines/engine.hpp"

namespace qelt_core::engines::classifier {

// The third engine: image and audio classifiers run in the agent's own process through
// LiteRT. Every served classifier's model is loaded; a live worker runs for each one whose
// inference is switched on, and is started again at the next apply when it ended.
class ClassifierEngine final : public Engine {
public:
    // `pool` runs the blocking steps (file reads, LiteRT, the workers' start handshakes);
    // `fetch` installs the LiteRT build. Without `detections` models load but no worker runs.
    ClassifierEngine(boost::asio::any_io_executor pool, BuildFetcher fetch, std::optional<DetectionSender> detections,
                     CaptureDevices devices = system_capture_devices());
    ~ClassifierEngine() override;

    bool handles(std::string_view kind) const override;
    boost::asio::awaitable<Status> apply(const ServedPipelines& pipelines, const std::filesystem::path& data_root,
                                         transport::http::Client client) override;
    status::EngineHealth health(const ServedPipelines& pipelines) override;
    bool is_running() override;
    bool is_unavailable() override;
    boost::asio::awaitable<void> stop() override;

private:
    struct Entry {
        std::string model_id;
        std::shared_ptr<const ClassifierModel> classifier;
        std::optional<LiveWorkerHandle> worker;
    };

    boost::asio::awaitable<Status> load_missing(const ServedPipelines& pipelines, const std::filesystem::path& data_root,
                                                transport::http::Client client);
    boost::asio::awaitable<Status> run_workers(const ServedPipelines& pipelines);

    boost::asio::any_io_executor pool_;
    BuildFetcher fetch_;
    std::optional<DetectionSender> detections_;
    CaptureDevices devices_;
    LitertSlot litert_;
    std::map<std::string, Entry> classifiers_;
};

}  // namespace qelt_core::engines::classifier
