#include "engines/sidecar.hpp"

#include <csignal>

#include <cstdio>

#include "engines/leftover_groups.hpp"
#include "foundation/log.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"

namespace qelt_core::engines {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr std::int64_t kLowDiskBytes = 524288000;
constexpr off_t kRotateAbove = 10485760;
}  // namespace

asio::awaitable<Status> spawn_sidecar(Sidecar& sidecar, system::ProcessSpec command) {
    co_await stop_sidecar(sidecar);
    // The handle kills the child (and its group) if it is ever dropped with the child running.
    log::info(kSidecarTarget, "starting sidecar", {log::field("engine", sidecar.engine)});
    auto started = system::Process::spawn(command);
    if (!started) co_return fail(std::move(started.error()));
    sidecar.child.emplace(std::move(*started));
    if (sidecar.group_record) record_group(*sidecar.group_record, sidecar.child->pid());
    co_return Status{};
}

asio::awaitable<void> stop_sidecar(Sidecar& sidecar) {
    if (!sidecar.child) co_return;
    system::Process child = std::move(*sidecar.child);
    sidecar.child.reset();
    // Whatever happens below, the group is gone afterwards: the kill reaps what is left of it.
    if (sidecar.group_record) forget_group(*sidecar.group_record);
    if (!child.running()) co_return;
    child.signal(SIGTERM);
    auto waiting = child.async_wait_for(kSidecarStopGrace);
    if (co_await std::move(waiting)) co_return;
    log::warn(kSidecarTarget, "sidecar didn't exit when asked; killing it", {log::field("engine", sidecar.engine)});
    child.kill_and_reap();
}

bool reload_sidecar(Sidecar& sidecar) {
    if (!sidecar.child || !sidecar.child->running()) return false;
    if (!sidecar.child->signal_leader(SIGHUP)) return false;
    log::info(kSidecarTarget, "sidecar reloaded (SIGHUP)", {log::field("engine", sidecar.engine)});
    return true;
}

bool sidecar_is_running(Sidecar& sidecar) { return sidecar.child && sidecar.child->running(); }

void attach_sidecar_log(system::ProcessSpec& command, const fs::path& log, const FreeDiskGauge* free_disk) {
    const std::int64_t free = free_disk ? free_disk->bytes() : -1;
    if (free >= 0 && free < kLowDiskBytes) {
        log::warn(kEnginesTarget, "disk nearly full; this sidecar's output is not logged", {log::field("log", log)});
        command.stdout_to = system::Redirect::null();
        command.stderr_to = system::Redirect::null();
        return;
    }
    if (const auto info = system::lstat_path(log); info && info->size > static_cast<std::uint64_t>(kRotateAbove)) {
        fs::path old = log;
        old += ".1";
        std::error_code ignored;
        fs::remove(old, ignored);
        fs::rename(log, old, ignored);
    }
    // Opened here to learn whether the log can be written; the child's own opening appends to
    // the same file (owner-only, never through a link).
    auto probe = system::open_for_appending(log, 0600);
    if (!probe) return;
    command.stdout_to = system::Redirect::append_to(log);
    command.stderr_to = system::Redirect::to_stdout();
}

}  // namespace qelt_core::engines
