#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/sidecar_engine.hpp"

// The speech-to-text engine: one whisper-server on 127.0.0.1, which hosts one model per
// process, so only the first transcriber by pipeline id is served. Any change of its
// argument list restarts it; there is no reload.
namespace qelt_core::engines {

inline constexpr std::string_view kSttTarget = "qelt_core::engines::stt";

// whisper-server's arguments for the pipeline: --model, --host 127.0.0.1, --port, then
// --language, --threads and --beam-size when set.
std::vector<std::string> stt_server_args(const desired::AudioTranscriber& pipeline, const std::filesystem::path& data_root);

// The transcriber's serving port, else QELT_STT_BACKEND_PORT (8003).
std::uint16_t stt_listen_port(const desired::AudioTranscriber& pipeline);

class SpeechToTextEngine final : public SidecarEngine {
public:
    explicit SpeechToTextEngine(BuildFetcher fetch, std::shared_ptr<const FreeDiskGauge> free_disk = nullptr);

    bool handles(std::string_view kind) const override { return kind == "audio_transcriber"; }
    boost::asio::awaitable<Status> apply(const ServedPipelines& pipelines, const std::filesystem::path& data_root,
                                         transport::http::Client client) override;
    status::EngineHealth health(const ServedPipelines& pipelines) override;

private:
    void forget_applied() override { applied_args_.reset(); }

    // The running whisper-server's arguments, compared as a list so that an argument holding
    // a space can never pass for two.
    std::optional<std::vector<std::string>> applied_args_;
    bool warned_multiple_ = false;
};

}  // namespace qelt_core::engines
