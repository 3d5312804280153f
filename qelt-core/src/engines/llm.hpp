#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engines/sidecar_engine.hpp"
#include "engines/sizing.hpp"
#include "engines/swap_config.hpp"

// The language-model engine: one llama-swap on 127.0.0.1 in front of one llama-server per
// served model, configured through engines/llm/swap_config.json. An apply with unchanged
// configuration bytes and a running llama-swap does nothing; changed bytes reload it with
// SIGHUP; otherwise it is (re)started.
namespace qelt_core::engines {

// The served language models as the engine needs them: ids and aliases, and what sizing reads.
struct CollectedModels {
    std::vector<SwapModelInput> models;
    std::vector<ModelSpec> specs;
};
CollectedModels collect_llm_models(const ServedPipelines& pipelines, const std::filesystem::path& data_root);

// Takes out the models llama-swap cannot carry (a path its command line would split or
// change, an alias served twice), so that one refused model does not keep the others from
// being served; each refusal is logged ("model skipped; the others are served") and given
// back as "alias: why".
std::vector<std::string> drop_refused_models(CollectedModels& collected, const std::filesystem::path& data_root);

class LanguageModelEngine final : public SidecarEngine {
public:
    // `pool` runs the capacity probe (GPU detection, header reads); `fetch` installs builds.
    // `breaker` (none in tests without a gateway) learns the engine's readiness for the
    // gateway's local destination.
    LanguageModelEngine(boost::asio::any_io_executor pool, BuildFetcher fetch,
                        std::shared_ptr<const FreeDiskGauge> free_disk = nullptr,
                        std::shared_ptr<routing::Breaker> breaker = nullptr);

    bool handles(std::string_view kind) const override { return kind == "language_model"; }
    boost::asio::awaitable<Status> apply(const ServedPipelines& pipelines, const std::filesystem::path& data_root,
                                         transport::http::Client client) override;
    status::EngineHealth health(const ServedPipelines& pipelines) override;

private:
    void forget_applied() override;
    boost::asio::awaitable<Status> apply_served(const ServedPipelines& pipelines, const std::filesystem::path& data_root,
                                                transport::http::Client client);
    boost::asio::awaitable<Status> start_or_reload(const ServedPipelines& pipelines, const std::filesystem::path& data_root,
                                                   std::string bytes, transport::http::Client client,
                                                   std::vector<std::string> aliases);

    boost::asio::any_io_executor pool_;
    std::optional<std::string> applied_config_;
    std::map<std::string, std::uint32_t> contexts_;  // by serving alias
};

}  // namespace qelt_core::engines
