/*
 * Takes one model through its life on a device: it is deployed, listed, taken out of serving,
 * served again and removed. The steps run in order against a single daemon, and each relies on the
 * state left by the one before. The control plane and the engine are fakes, and replies are
 * registered before the daemon starts. Commands run to their end on the test's own io_context, and
 * their effect on the daemon is then awaited through its status.
 */
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon_harness.hpp"
#include "models.hpp"
#include "reconciler/reconciler.hpp"
#include "serve.hpp"
#include "support/async_run.hpp"
#include "support/fake_engine.hpp"

// The model commands of the command line against the real agent daemon: the deployment asked
// of the control plane arrives on the bus, and --wait follows it to the installed model.
namespace {

using namespace daemon_test;
using namespace qelt_core;

TEST(ModelCommandsEndToEnd, DeployWaitListServeAndRemoveAgainstTheRunningAgent) {
    DaemonHarness daemon;
    daemon.write_session();
    std::shared_ptr<qelt_test::FakeEngine::State> engine;
    use_fake_engine(daemon, engine);
    // Sent in 13 pieces with a short delay for each, so the download takes a while and the waiting
    // command has something to follow.
    auto model_file = qelt_test::Reply::generated(200'000);
    model_file.piece_size = 16'384;
    model_file.piece_delay = std::chrono::milliseconds(5);
    daemon.control().on("GET", "/models/p1/download/dev-1/agent", model_file);
    daemon.control().on("GET", "/agent/dev-1/available-models",
                        qelt_test::Reply::json(R"({"models":[{"model_id":"m-1","display_name":"Tiny","model_type":)"
                                               R"("language_models","size_bytes":200000,"filename_on_server":"tiny.gguf"}]})"));
    daemon.control().on("POST", "/agent/dev-1/models/p1/uninstalled", qelt_test::Reply::empty(204));
    // The control plane answers the request and then sends the device its deployment.
    daemon.control().on("POST", "/agent/dev-1/models/m-1/request-deploy", [&daemon](const qelt_test::RecordedRequest&) {
        // The command is injected before the 202 is returned, so the daemon may start on the
        // deployment before the deploy command has its answer.
        daemon.inject_command(
            R"({"id":"d1","type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"tiny.gguf",)"
            R"("config":{"kind":"language_model","pipeline_id":"p1","model_name":"tiny.gguf","serving":{"alias":"tiny"}}})");
        return qelt_test::Reply::empty(202);
    });
    daemon.start();
    // A first status on the bus shows that the daemon is connected; a deployment injected earlier
    // might find no one listening.
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));

    boost::asio::io_context io;
    std::ostringstream out;
    const auto run = [&](boost::asio::awaitable<Status> task) { return qelt_test::run_to_end(io, std::move(task)); };

    // The lower-case name must still match the catalogue's "Tiny".
    auto deployed = run(quorvane::run_models_deploy(daemon.root(), "tiny", true, out));
    ASSERT_TRUE(deployed) << deployed.error().text() << "\n" << out.str();
    std::istringstream lines(out.str());
    // Only the first and last lines are compared. How many progress lines lie between them depends
    // on timing.
    std::string first, last, line;
    std::getline(lines, first);
    while (std::getline(lines, line)) last = line;
    EXPECT_EQ(first, "Asked Control to deploy Tiny (0.2 MB).");
    EXPECT_TRUE(last.starts_with("tiny (0.2 MB) [p1]: ")) << out.str();
    EXPECT_EQ(last.find("downloading"), std::string::npos) << out.str();

    out.str("");
    ASSERT_TRUE(run(quorvane::run_models_list(daemon.root(), false, out)));
    // Listing prints the same line that the wait ended on, so both describe the installed model
    // alike.
    EXPECT_EQ(out.str(), last + "\n");

    out.str("");
    // The flag true stops serving and false starts it; the alias is matched without regard to
    // case.
    ASSERT_TRUE(run(quorvane::run_serve(daemon.root(), "TINY", true, out)));
    EXPECT_EQ(out.str(), "Stopped serving tiny.\n");
    // The status follows a little after the command's answer. Going on at once could let the next
    // step see the old state.
    ASSERT_TRUE(wait_until([&] { return !daemon.status().models.at(0).serving; }));
    out.str("");
    ASSERT_TRUE(run(quorvane::run_serve(daemon.root(), "p1", false, out)));
    EXPECT_EQ(out.str(), "Serving tiny.gguf.\n");  // a model that is not served shows no alias
    ASSERT_TRUE(wait_until([&] { return daemon.status().models.at(0).serving; }));

    out.str("");
    ASSERT_TRUE(run(quorvane::run_models_remove(daemon.root(), "Tiny", out)));  // the catalogue's name
    EXPECT_EQ(out.str(), "Removed tiny from this device.\n");
    ASSERT_TRUE(wait_until([&] { return daemon.status().models.empty(); }, 10000ms));
}

}  // namespace
