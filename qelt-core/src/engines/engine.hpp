#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desired/records.hpp"
#include "foundation/error.hpp"
#include "status/status_record.hpp"
#include "transport/http/client.hpp"

namespace qelt_core::engines {

// One pipeline an engine is to serve, with its entry's in-memory switch. It refers into the
// caller's desired state, which outlives every call that receives it.
class ServedPipeline {
public:
    ServedPipeline(const desired::Pipeline& pipeline, bool active = false) : pipeline_(&pipeline), active_(active) {}
    const desired::Pipeline& get() const { return *pipeline_; }
    operator const desired::Pipeline&() const { return *pipeline_; }
    // Whether the entry is meant to run now: for a classifier, whether live classification
    // is switched on (START_MODEL_INFERENCE); classifiers start switched off.
    bool active() const { return active_; }

private:
    const desired::Pipeline* pipeline_;
    bool active_;
};

// The pipelines an engine is to serve, in the desired state's order.
using ServedPipelines = std::vector<ServedPipeline>;

// One inference engine as the reconciler drives it. The reconciler is the only caller and
// calls one operation at a time from its own task, awaiting apply and stop before the next,
// so an engine needs no lock for its own state. health, is_running and is_unavailable run on
// the reconciler's task and must not block.
class Engine {
public:
    virtual ~Engine() = default;

    // Whether the engine serves pipelines of this kind ("language_model", …); exact.
    virtual bool handles(std::string_view kind) const = 0;

    // Brings what the engine runs in line with exactly these pipelines (possibly none: it
    // then stops what it ran), fetching its builds with `client` when it needs them.
    virtual boost::asio::awaitable<Status> apply(const ServedPipelines& pipelines,
                                                 const std::filesystem::path& data_root,
                                                 transport::http::Client client) = 0;

    // The engine's entry for the status snapshot, for the list apply would be given.
    virtual status::EngineHealth health(const ServedPipelines& pipelines) = 0;

    // Whether the engine's work is alive now; a failure to tell counts as not running.
    virtual bool is_running() = 0;

    // Whether the engine knows it cannot run on this device, so that a stopped engine is not
    // to be restarted by the repair check.
    virtual bool is_unavailable() = 0;

    // Stops everything the engine runs; cannot fail. The engine may be applied again later.
    virtual boost::asio::awaitable<void> stop() = 0;

    // Whether it serves now: it runs and, where it has one, its health check has answered.
    virtual bool is_healthy() { return is_running(); }

    // How its last child ended ("exit status N", "signal N"), once one has; none otherwise.
    virtual std::optional<std::string> last_exit() { return std::nullopt; }

    // The supervisor holds its restart back after repeated exits (why), or no longer (none);
    // the engine says so in its health entry and to the gateway.
    virtual void set_crash_loop(std::optional<std::string> detail) { (void)detail; }
};

// The installed entries that `engine` must serve: classifiers, and language models and
// transcribers with a serving section, whose kind the engine handles; in the given order.
ServedPipelines served_pipelines(const Engine& engine, const std::vector<desired::PipelineEntry>& pipelines);

}  // namespace qelt_core::engines
