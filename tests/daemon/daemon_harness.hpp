#pragma once

// The real daemon task on a runtime of its own, against the fake control plane and the fake
// Zenoh router, under a sandboxed home. Tests drive it through the bus, the control socket
// and the fake clock of its timers, and look at what the router and the data root got.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "daemon/boot.hpp"
#include "daemon/main_loop.hpp"
#include "ipc/messages.hpp"
#include "session/session_record.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_zenoh_router.hpp"
#include "telemetry/device_sampler.hpp"

namespace daemon_test {

using namespace std::chrono_literals;

// Waits on real time for a condition that other threads make true.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms);

std::string text_of(const std::vector<std::uint8_t>& bytes);

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t unused_loopback_port();

class DaemonHarness {
public:
    DaemonHarness();
    ~DaemonHarness();

    qelt_test::SandboxHome& home() { return home_; }
    const std::filesystem::path& root() const { return root_; }
    qelt_test::FakeZenohRouter& router() { return router_; }
    qelt_test::FakeControlPlane& control() { return control_; }
    qelt_test::FakeClock& clock() { return *clock_; }
    qelt_core::daemon::DaemonOptions& options() { return options_; }

    // A session for device `device_id` whose bus is the fake router; written as session.json.
    qelt_core::session::Session write_session(const std::string& device_id = "dev-1",
                                              const std::string& api_key = "key-Secret-1");

    // Starts the daemon task; returns once its control socket answers Status.
    void start();
    // True once the daemon task ended; its result then is in result().
    bool wait_for_end(std::chrono::milliseconds limit = 15000ms);
    const qelt_core::Status& result() const { return *result_; }

    // One request over the control socket.
    qelt_core::Result<qelt_core::ipc::Response> request(const qelt_core::ipc::Request& request);
    qelt_core::status::StatusSnapshot status();

    // Puts a command object on the device's inbox; the daemon must be subscribed.
    void inject_command(const std::string& json, const std::string& device_id = "dev-1");
    // The payloads put on `key` so far, as text.
    std::vector<std::string> puts_on(const std::string& key) const;
    // Waits for the first payload on `key` and returns it.
    std::optional<std::string> wait_for_put(const std::string& key, std::chrono::milliseconds limit = 5000ms);

private:
    qelt_test::SandboxHome home_;
    std::filesystem::path root_;
    qelt_test::FakeZenohRouter router_;
    qelt_test::FakeControlPlane control_;
    // Everything that may hold what was made on the runtime goes before it.
    boost::asio::io_context io_{2};
    std::shared_ptr<qelt_test::FakeClock> clock_;
    qelt_core::daemon::DaemonOptions options_;
    std::vector<std::thread> threads_;
    std::optional<qelt_core::Status> result_;
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
    bool started_ = false;
};

// Readings that never change, for tests that look at the metrics samples.
class FixedSampler final : public qelt_core::telemetry::DeviceSampler {
public:
    qelt_core::transport::MetricsSample sample_gpu_and_power() override;
};

// The "serving_model" of the last metrics sample the daemon published; none before one, or
// when that sample names no model.
std::optional<std::string> last_serving_model(DaemonHarness& daemon);

// The daemon with the real reconciler driving a fake language-model engine, whose state
// `engine_state` then holds.
void use_fake_engine(DaemonHarness& daemon, std::shared_ptr<qelt_test::FakeEngine::State>& engine_state);

}  // namespace daemon_test
