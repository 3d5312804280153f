#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engines/build_fetch.hpp"
#include "engines/engine.hpp"
#include "engines/readiness.hpp"
#include "engines/sidecar.hpp"
#include "foundation/free_disk_gauge.hpp"

// What the engines served by one sidecar child have in common: the child slot, the builds they
// fetch, the disk gauge their logs follow, and a stop that also forgets what the child was
// started with, so that the next apply starts it again.
namespace qelt_core::engines {

class SidecarEngine : public Engine {
public:
    // A child that never became healthy within the start limit counts as down, so that the
    // supervisor restarts it (with its back-off) rather than leaving it hanging.
    bool is_running() override;
    bool is_unavailable() override { return false; }
    boost::asio::awaitable<void> stop() override;
    bool is_healthy() override { return is_running() && readiness_->phase == ReadinessPhase::serving; }
    std::optional<std::string> last_exit() override;
    void set_crash_loop(std::optional<std::string> detail) override;

    // The child's process id, while one is held (tests).
    std::optional<int> sidecar_pid() const;

protected:
    SidecarEngine(std::string sidecar_name, BuildFetcher fetch, std::shared_ptr<const FreeDiskGauge> free_disk);

    // Drops what the engine remembers of the running child's configuration.
    virtual void forget_applied() = 0;

    // A start that failed before any child ran: failed, with `why`, for the status and the
    // gateway.
    void note_start_failure(std::string why);

    // Stops a child that runs but never became healthy, so that its port is free for the
    // next start.
    boost::asio::awaitable<void> drop_failed_child();

    // Starts the readiness probe of the child just spawned, on its port's health endpoint.
    boost::asio::awaitable<void> probe_readiness(transport::http::Client client, std::uint16_t port,
                                                 std::filesystem::path log, std::vector<std::string> models);

    BuildFetcher fetch_;
    std::shared_ptr<ReadinessBoard> readiness_ = std::make_shared<ReadinessBoard>();
    std::shared_ptr<const FreeDiskGauge> free_disk_;  // none: the disk is not watched
    Sidecar sidecar_;
};

}  // namespace qelt_core::engines
