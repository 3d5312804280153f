#include "engines/sidecar_engine.hpp"

namespace qelt_core::engines {

SidecarEngine::SidecarEngine(std::string sidecar_name, BuildFetcher fetch, std::shared_ptr<const FreeDiskGauge> free_disk)
    : fetch_(std::move(fetch)), free_disk_(std::move(free_disk)), sidecar_(std::move(sidecar_name)) {}

std::optional<int> SidecarEngine::sidecar_pid() const {
    if (!sidecar_.child) return std::nullopt;
    return sidecar_.child->pid();
}

boost::asio::awaitable<void> SidecarEngine::stop() {
    co_await stop_sidecar(sidecar_);
    forget_applied();
}

}  // namespace qelt_core::engines
