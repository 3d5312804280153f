#include "daemon/run.hpp"

#include <memory>

#include "telemetry/system_sampler.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/boot.hpp"
#include "daemon/connection.hpp"
#include "daemon/main_loop.hpp"

namespace qelt_core::daemon {
namespace asio = boost::asio;

namespace {

// One worker: blocking work has a pool of its own and the serving gateway loops of its own, so
// the runtime only ever waits on sockets and timers, and a second thread costs a wake-up at
// nearly every hand-over between tasks (the bus reader, the main loop, the bus writer): two
// made a bus command cost about 1.7 times the CPU of one, four half as much again.
constexpr std::size_t kDefaultThreads = 1;

struct Finished {
    asio::io_context* io;
    std::optional<Status>* out;
    void operator()(std::exception_ptr failure, Status ended) const {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                ended = fail(CoreError::message(std::string("daemon task failed: ") + e.what()));
            } catch (...) {
                ended = fail(CoreError::message("daemon task failed"));
            }
        }
        out->emplace(std::move(ended));
        // The tasks the daemon started (the control socket, the refresh tasks) live as long as
        // the runtime; the process ends with the daemon.
        io->stop();
    }
};

}  // namespace

// Well inside the reconnect period: while the bus is down, each reconnect tick's catalogue
// fetch would otherwise find the stack still open and keep libcurl and its libraries mapped
// for the whole outage. A burst of control-plane calls comes within a second or two.
constexpr std::chrono::seconds kHttpIdleClose = kReconnectPeriod / 6;
static_assert(kHttpIdleClose < kReconnectPeriod);

Status run_daemon_to_end(Root root, bool headless, DaemonOptions options, std::size_t threads) {
    // Between control-plane calls the agent lets the HTTP stack go.
    if (!options.http_options.close_after_idle) options.http_options.close_after_idle = kHttpIdleClose;
    if (threads == 0) threads = kDefaultThreads;
    asio::io_context io(static_cast<int>(threads));
    std::optional<Status> ended;
    {
        auto made = new_daemon_handle(io.get_executor(), std::move(root), headless, std::move(options));
        // The running agent samples the device itself, with this daemon's free-disk figure;
        // tests hand in their own sampler or none.
        if (!made.handle.options.device_sampler) {
            telemetry::SystemSampler::Options sampling;
            sampling.free_disk_bytes = [gauge = made.handle.free_disk]() -> std::optional<std::uint64_t> {
                const auto bytes = gauge->bytes();
                if (bytes < 0) return std::nullopt;
                return static_cast<std::uint64_t>(bytes);
            };
            made.handle.options.device_sampler = std::make_shared<telemetry::SystemSampler>(std::move(sampling));
        }
        asio::co_spawn(io, daemon_main_loop(std::move(made.handle)), Finished{&io, &ended});
        std::vector<std::thread> workers;
        for (std::size_t i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& worker : workers) worker.join();
    }
    if (!ended) return fail(CoreError::message("daemon task did not finish"));
    return *ended;
}

}  // namespace qelt_core::daemon
