/*
 * Runs daemon_main_loop on two threads of the harness's io_context, with a fake router as its bus
 * and a fake control plane behind its HTTP calls. A test changes options() and writes a session
 * first, then calls start(), which blocks until the control socket answers. From then on commands
 * go in through the router's inbox, requests go over the socket, and results are read from the
 * list of puts the router kept. The end of the daemon task is signalled through a promise, which
 * both wait_for_end() and the destructor rely on.
 */
#include "daemon_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/ipc.hpp"
#include "json/json.hpp"
#include "ipc/client.hpp"
#include "onboard/session_file.hpp"
#include "reconciler/reconciler.hpp"
#include "support/async_run.hpp"

namespace daemon_test {
namespace asio = boost::asio;
using namespace qelt_core;
namespace ipc = qelt_core::ipc;
namespace session = qelt_core::session;
namespace status = qelt_core::status;

// The condition runs on the calling thread, and a slow one is not cut short, so a wait can outlast
// its limit.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline catches a change made during the final sleep, and gives a
    // limit of zero one try.
    return condition();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::uint16_t unused_loopback_port() {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes on return, which frees the port
    // for the daemon to bind but does not reserve it.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

DaemonHarness::DaemonHarness()
    : root_(home_.data_root()), clock_(std::make_shared<qelt_test::FakeClock>(qelt_test::FakeClock::Mode::Manual)) {
    home_.env().set("QELT_API_BASE", control_.api_base());
    home_.env().set("QELT_VERSION_CHECK_URL", control_.api_base() + "/devices/agent/latest-version");
    home_.env().set("QELT_LOG", "warn");
    options_.clock = clock_;
    // The bus session keeps its link alive on real time; the loop's timers run on the fake clock.
    options_.bus_options.clock = system_clock();
    options_.bus_options.open_timeout = 3000ms;
    options_.bus_options.close_timeout = 2000ms;
    options_.reexec = [](const Root&) { return CoreError::message("re-execution is not allowed in tests"); };
    // Daemons of tests running side by side must not meet on the default serving port.
    options_.gateway.port = unused_loopback_port();
    control_.on("GET", "/devices/agent/latest-version", qelt_test::Reply::json(R"({"latest_version":"2.0.0"})"));
    // The registration probe after a failed connection: the control plane knows these devices.
    for (const char* device : {"dev-1", "dev-2"}) {
        control_.on("GET", std::string("/agent/") + device + "/available-models", qelt_test::Reply::json(R"({"models":[]})"));
    }
}

DaemonHarness::~DaemonHarness() {
    // A test that already saw the daemon end skips the shutdown request. After a failed start()
    // the request is still sent, because started_ is set before the socket is polled.
    if (started_ && !result_) {
        (void)request(ipc::Request{ipc::request::Shutdown{}});
        if (!wait_for_end(15000ms)) ADD_FAILURE() << "daemon did not end";
    }
    // The work guards keep run() from returning by itself, so the context is stopped first. The
    // joins must come before the members are destroyed: destroying a joinable std::thread
    // terminates the process.
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

session::Session DaemonHarness::write_session(const std::string& device_id, const std::string& api_key) {
    session::Session session;
    session.identity = {device_id, api_key, control_.api_base(), std::string("test device"), std::string("org-1")};
    session.transport = {"zenoh", {router_.endpoint()}, "", ""};
    session.created_unix = 1'700'000'000;
    std::filesystem::create_directories(root_);
    auto saved = onboard::save_session(root_, session);
    EXPECT_TRUE(saved) << saved.error().text();
    return session;
}

// Call this at most once per harness: the promise can be fulfilled a single time. Options and
// environment have to be in place before it.
void DaemonHarness::start() {
    auto made = daemon::new_daemon_handle(io_.get_executor(), root_, true, options_);
    asio::co_spawn(io_, daemon::daemon_main_loop(std::move(made.handle)), [this](std::exception_ptr e, Status s) {
        if (e) s = fail(CoreError::message("daemon task threw"));
        // The result is stored before the promise is fulfilled, so a thread that saw the future
        // ready can read result_.
        result_ = std::move(s);
        ended_.set_value();
    });
    started_ = true;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] {
        auto guard = asio::make_work_guard(io_);
        io_.run();
    });
    // Failed requests count as "not yet" while the socket comes up. A failed ASSERT leaves start()
    // but not the test that called it.
    ASSERT_TRUE(wait_until([&] { return request(ipc::Request{ipc::request::Status{}}).has_value(); }, 10000ms))
        << "the control socket never answered";
}

bool DaemonHarness::wait_for_end(std::chrono::milliseconds limit) {
    // Waiting does not consume the future, so a test and later the destructor can both ask.
    return ended_future_.wait_for(limit) == std::future_status::ready;
}

Result<ipc::Response> DaemonHarness::request(const ipc::Request& request) {
    // The request runs on a context of its own, so it needs neither of the daemon's threads and
    // can be made from the test thread.
    asio::io_context client;
    return qelt_test::run_to_end(client, ipc::ipc_client_request(root_, request));
}

status::StatusSnapshot DaemonHarness::status() {
    auto reply = request(ipc::Request{ipc::request::Status{}});
    if (!reply || !reply->snapshot()) {
        // The test is marked as failed but goes on with an empty snapshot, so polling callers
        // simply see no models or engines.
        ADD_FAILURE() << "no status from the daemon";
        return {};
    }
    return *reply->snapshot();
}

void DaemonHarness::inject_command(const std::string& json, const std::string& device_id) {
    const std::string inbox = "ulmex/devices/" + device_id + "/commands/inbox";
    // A command put before the daemon subscribed would find no receiver, hence the wait.
    ASSERT_TRUE(router_.wait_for_subscriber(inbox, 5000ms)) << "the daemon is not subscribed to " << inbox;
    ASSERT_EQ(router_.inject(inbox, json), 1u);
}

std::vector<std::string> DaemonHarness::puts_on(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& put : router_.puts()) {
        if (put.key == key) out.push_back(text_of(put.payload));
    }
    return out;
}

// A payload put before the call counts too, and the oldest one wins. Command ids must therefore
// differ within a test, or the answer to an earlier command is returned. Empty after the limit.
std::optional<std::string> DaemonHarness::wait_for_put(const std::string& key, std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    wait_until(
        [&] {
            auto puts = puts_on(key);
            if (puts.empty()) return false;
            found = puts.front();
            return true;
        },
        limit);
    return found;
}

qelt_core::transport::MetricsSample FixedSampler::sample_gpu_and_power() {
    qelt_core::transport::MetricsSample sample;
    sample.timestamp = 1'700'000'000;
    return sample;
}

std::optional<std::string> last_serving_model(DaemonHarness& daemon) {
    std::optional<std::string> model;
    for (const auto& put : daemon.router().puts()) {
        if (!put.key.starts_with("ulmex/devices/dev-1/metrics/")) continue;
        auto sample = qelt_core::json::parse_json(text_of(put.payload));
        if (!sample) continue;
        const auto* served = sample->find("serving_model");
        // Later samples overwrite earlier ones, also with nothing: "tiny" followed by a sample
        // without a model yields none. Payloads that do not parse leave the value as it was.
        model = served && served->as_string() ? std::optional(*served->as_string()) : std::nullopt;
    }
    return model;
}

void use_fake_engine(DaemonHarness& daemon, std::shared_ptr<qelt_test::FakeEngine::State>& engine_state) {
    auto engine = std::make_unique<qelt_test::FakeEngine>("llm", std::vector<std::string>{"language_model"});
    engine_state = engine->state();
    // A lambda holding a unique_ptr cannot be copied. The shared_ptr around it makes the factory
    // copyable, with all copies sharing the one engine.
    auto shared = std::make_shared<std::unique_ptr<qelt_test::FakeEngine>>(std::move(engine));
    daemon.options().reconciler = [shared](const boost::asio::any_io_executor& executor, daemon::ReconcilerInputs in) {
        reconciler::ReconcilerOptions options;
        options.data_root = in.root;
        // The first call takes the engine; a further call finds the pointer empty and builds a
        // reconciler without it.
        if (*shared) options.engines.push_back(std::move(*shared));
        options.pool = in.blocking;
        options.clock = system_clock();
        return reconciler::reconciler_spawn(executor, std::move(options));
    };
}

}  // namespace daemon_test
