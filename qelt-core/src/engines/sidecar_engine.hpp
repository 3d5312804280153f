#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engines/build_fetch.hpp"
#include "engines/engine.hpp"
#include "engines/sidecar.hpp"
#include "foundation/free_disk_gauge.hpp"

// What the engines served by one sidecar child have in common: the child slot, the builds they
// fetch, the disk gauge their logs follow, and a stop that also forgets what the child was
// started with, so that the next apply starts it again.
namespace qelt_core::engines {

class SidecarEngine : public Engine {
public:
    bool is_running() override { return sidecar_is_running(sidecar_); }
    bool is_unavailable() override { return false; }
    boost::asio::awaitable<void> stop() override;

    // The child's process id, while one is held (tests).
    std::optional<int> sidecar_pid() const;

protected:
    SidecarEngine(std::string sidecar_name, BuildFetcher fetch, std::shared_ptr<const FreeDiskGauge> free_disk);

    // Drops what the engine remembers of the running child's configuration.
    virtual void forget_applied() = 0;

    BuildFetcher fetch_;
    std::shared_ptr<const FreeDiskGauge> free_disk_;  // none: the disk is not watched
    Sidecar sidecar_;
};

}  // namespace qelt_core::engines
