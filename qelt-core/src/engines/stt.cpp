/*
 * Keeps one whisper-server child in step with the audio transcribers among the served pipelines.
 * apply picks a transcriber, fetches the build and derives the argument list; a running child that
 * already has that list is left alone. Otherwise it makes sure the port can be used, spawns the
 * child with its log and group record, starts the readiness probe and remembers the list. A start
 * that failed leaves nothing running, so the next apply tries again. health reports on the same
 * child through the shared board.
 */
#include "engines/stt.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engines/leftover_groups.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"

namespace qelt_core::engines {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
fs::path whisper_dir(const fs::path& root) { return engine_dir(root, "stt") / "whisper"; }
}  // namespace

std::uint16_t stt_listen_port(const desired::AudioTranscriber& pipeline) {
    if (pipeline.serving && pipeline.serving->port) return *pipeline.serving->port;
    return stt_backend_port();
}

// The order of the options is fixed because apply compares whole lists: the same settings must
// give the same list, or the child would restart for nothing.
std::vector<std::string> stt_server_args(const desired::AudioTranscriber& pipeline, const fs::path& data_root) {
    std::vector<std::string> args = {"--model", model_file_path(data_root, pipeline.model_name).string(),
                                     "--host", "127.0.0.1",
                                     "--port", std::to_string(stt_listen_port(pipeline))};
    if (pipeline.engine.language) args.insert(args.end(), {"--language", *pipeline.engine.language});
    if (pipeline.engine.n_threads) args.insert(args.end(), {"--threads", std::to_string(*pipeline.engine.n_threads)});
    if (pipeline.engine.beam_size) args.insert(args.end(), {"--beam-size", std::to_string(*pipeline.engine.beam_size)});
    return args;
}

SpeechToTextEngine::SpeechToTextEngine(BuildFetcher fetch, std::shared_ptr<const FreeDiskGauge> free_disk)
    : SidecarEngine("stt", std::move(fetch), std::move(free_disk)) {}

asio::awaitable<Status> SpeechToTextEngine::apply(const ServedPipelines& pipelines, const fs::path& data_root,
                                                  transport::http::Client client) {
    std::vector<const desired::AudioTranscriber*> transcribers;
    for (const auto& ref : pipelines) {
        if (const auto* t = std::get_if<desired::AudioTranscriber>(&ref.get())) transcribers.push_back(t);
    }
    if (transcribers.empty()) {
        // Asked before the stop, which would make the answer false.
        if (is_running()) log::info(kSttTarget, "nothing left to transcribe; whisper-server stopped");
        co_await stop();
        co_return Status{};
    }
    // The flag is never reset, so the warning comes once per engine object and not on each apply.
    if (transcribers.size() > 1 && !warned_multiple_) {
        warned_multiple_ = true;
        log::warn(kSttTarget, "whisper-server hosts one model per process; serving the first",
                  {log::field("requested", transcribers.size())});
    }
    // Chosen by id and not by position, so that a reordered list doesn't switch the model and
    // restart the child.
    const auto* first = *std::min_element(transcribers.begin(), transcribers.end(),
                                          [](const auto* a, const auto* b) { return a->pipeline_id < b->pipeline_id; });
    {
        // Fetched before the arguments are compared, so a failed fetch returns with a running
        // child untouched.
        auto fetching = fetch_(client, "whisper-cpp", whisper_dir(data_root));
        if (auto fetched = co_await std::move(fetching); !fetched) co_return fetched;
    }
    std::vector<std::string> args = stt_server_args(*first, data_root);
    // Equal arguments alone are not enough: a child that exited or failed its start has to be
    // replaced.
    if (applied_args_ == args && is_running()) co_return Status{};

    const std::uint16_t port = stt_listen_port(*first);
    // A failed child counts as not running but may still hold the port, so it has to go before the
    // port is checked.
    co_await drop_failed_child();
    // A child that still runs may itself be using the port; spawn_sidecar stops it before the new
    // one starts.
    if (!is_running()) {
        if (auto free = ensure_port_free(port, "whisper-server"); !free) co_return free;
    }
    system::ProcessSpec command;
    command.program = (whisper_dir(data_root) / "whisper-server").string();
    command.args = args;
    command.env = {{"LD_LIBRARY_PATH", whisper_dir(data_root).string()}};
    attach_sidecar_log(command, stt_log_path(data_root), free_disk_.get());
    // Set before the spawn, because spawn_sidecar writes the record as soon as the process exists.
    sidecar_.group_record = group_record_path(data_root, "stt");
    auto spawning = spawn_sidecar(sidecar_, std::move(command));
    if (auto spawned = co_await std::move(spawning); !spawned) co_return spawned;
    {
        std::vector<std::string> served{desired::pipeline_alias(desired::Pipeline{*first})};
        auto probing = probe_readiness(std::move(client), port, stt_log_path(data_root), std::move(served));
        co_await std::move(probing);
    }
    applied_args_ = std::move(args);
    log::info(kSttTarget, fmt::format("serving {} (stt) on port {}", desired::pipeline_alias(desired::Pipeline{*first}), port));
    co_return Status{};
}

status::EngineHealth SpeechToTextEngine::health(const ServedPipelines& pipelines) {
    status::EngineHealth health;
    health.kind = "stt";
    // Asked before the board is read: is_running is what notices an exited child and marks the
    // board failed.
    health.running = is_running();
    fill_readiness(health, *readiness_, std::chrono::steady_clock::now());
    for (const auto& p : pipelines) health.models.push_back(desired::pipeline_alias(p.get()));
    return health;
}

}  // namespace qelt_core::engines
