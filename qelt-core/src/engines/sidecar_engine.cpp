/*
 * Ties one child process to the readiness board it shares with its probe, and answers the
 * supervisor's questions from both. A failure noted here moves the board's generation on, which
 * ends an older probe, and is published at once for the gateway. stop clears the child, the board
 * and the remembered configuration together.
 */
#include "engines/sidecar_engine.hpp"

#include <fmt/format.h>

namespace qelt_core::engines {

SidecarEngine::SidecarEngine(std::string sidecar_name, BuildFetcher fetch, std::shared_ptr<const FreeDiskGauge> free_disk)
    : fetch_(std::move(fetch)), free_disk_(std::move(free_disk)), sidecar_(std::move(sidecar_name)) {}

std::optional<int> SidecarEngine::sidecar_pid() const {
    if (!sidecar_.child) return std::nullopt;
    return sidecar_.child->pid();
}

boost::asio::awaitable<void> SidecarEngine::stop() {
    co_await stop_sidecar(sidecar_);
    readiness_stopped(*readiness_);
    forget_applied();
}

bool SidecarEngine::is_running() {
    if (sidecar_is_running(sidecar_)) return readiness_->phase != ReadinessPhase::failed;
    // The phase test lets this run once per exit: later calls find the board failed already, so
    // `since` keeps the moment the exit was first noticed.
    if (sidecar_.child && (readiness_->phase == ReadinessPhase::starting || readiness_->phase == ReadinessPhase::serving)) {
        // It ended on its own: the gateway must not send it more work until it is back.
        ++readiness_->generation;
        readiness_->phase = ReadinessPhase::failed;
        readiness_->since = std::chrono::steady_clock::now();
        readiness_->detail = fmt::format("exited ({})", last_exit().value_or("unknown"));
        publish_readiness(*readiness_);
    }
    return false;
}

std::optional<std::string> SidecarEngine::last_exit() {
    // An empty slot has no exit to tell of: stop_sidecar moves the child out, and its status goes
    // with it.
    if (!sidecar_.child || sidecar_.child->running()) return std::nullopt;
    const auto status = sidecar_.child->exit_status();
    if (!status) return std::nullopt;
    // A child ended by SIGKILL reads "signal 9", one that returned 1 reads "exit status 1".
    if (status->signal != 0) return fmt::format("signal {}", status->signal);
    return fmt::format("exit status {}", status->code);
}

void SidecarEngine::set_crash_loop(std::optional<std::string> detail) {
    // The same text again is not published a second time.
    if (readiness_->crash_loop == detail) return;
    readiness_->crash_loop = std::move(detail);
    publish_readiness(*readiness_);
}

void SidecarEngine::note_start_failure(std::string why) {
    ++readiness_->generation;
    readiness_->phase = ReadinessPhase::failed;
    readiness_->since = std::chrono::steady_clock::now();
    readiness_->detail = std::move(why);
    publish_readiness(*readiness_);
}

boost::asio::awaitable<void> SidecarEngine::drop_failed_child() {
    // Only the process goes. The board stays failed and the applied configuration is kept, unlike
    // after stop().
    if (readiness_->phase != ReadinessPhase::failed || !sidecar_is_running(sidecar_)) co_return;
    co_await stop_sidecar(sidecar_);
}

boost::asio::awaitable<void> SidecarEngine::probe_readiness(transport::http::Client client, std::uint16_t port,
                                                            std::filesystem::path log, std::vector<std::string> models) {
    readiness_->models = std::move(models);
    auto starting = start_readiness_probe(readiness_, std::move(client), port, "/health", std::move(log), sidecar_.engine,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(engine_start_limit()),
                                          sidecar_.child ? sidecar_.child->pid() : -1);
    co_await std::move(starting);
}

}  // namespace qelt_core::engines
