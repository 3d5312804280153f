/*
 * Sends DEPLOY_MODEL commands over the fake bus to a running daemon and follows each to its
 * result. The successful case uses a fake engine and checks the file on disk, the sequence of
 * progress reports, the installed status and the daemon's own snapshot. The failing case has the
 * control plane refuse the download and checks the error text and that no model file appears.
 */
#include <gtest/gtest.h>

#include "daemon_harness.hpp"
#include "foundation/paths.hpp"
#include "json/json.hpp"
#include "reconciler/reconciler.hpp"
#include "support/fake_engine.hpp"

namespace {

using namespace daemon_test;
using namespace qelt_core;
namespace reconciler = qelt_core::reconciler;
namespace fs = std::filesystem;

// The completed report expected below spells this size out as 400000, so the two change together.
constexpr std::uint64_t kModelBytes = 400'000;
const std::string kProgressKey = "ulmex/devices/dev-1/models/p1/deployment/progress";

TEST(DeployEndToEnd, DeployModelStreamsTheFileReportsProgressAndAnswersModelDeployed) {
    DaemonHarness daemon;
    daemon.write_session();
    auto reply = qelt_test::Reply::generated(kModelBytes);
    // The body comes in 25 pieces, as 400000 / 16384 is about 24.4. One piece is about 4.1 % of
    // the file, less than a reporting step, so the 5 % spacing can be observed.
    reply.piece_size = 16'384;
    reply.piece_delay = std::chrono::milliseconds(2);
    daemon.control().on("GET", "/models/p1/download/dev-1/agent", reply);
    std::shared_ptr<qelt_test::FakeEngine::State> engine;
    // The reconciler factory has to be replaced before start().
    use_fake_engine(daemon, engine);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));

    daemon.inject_command(
        R"({"id":"d1","type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"tiny.gguf",)"
        R"("config":{"kind":"language_model","pipeline_id":"p1","model_name":"tiny.gguf","serving":{"alias":"tiny"}}})");

    auto result = daemon.wait_for_put("ulmex/devices/dev-1/commands/d1/result", 10000ms);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, R"({"status":"completed","output":"model deployed"})");

    const auto model = models_dir(daemon.root()) / "tiny.gguf";
    ASSERT_TRUE(fs::exists(model));
    EXPECT_EQ(fs::file_size(model), kModelBytes);

    const auto progress = daemon.puts_on(kProgressKey);
    // At least one download report and the final completed one; the loop leaves out the last
    // entry, which is compared as a whole afterwards.
    ASSERT_GE(progress.size(), 2u);
    int last_pct = 0;
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        auto report = json::parse_json(progress[i]);
        ASSERT_TRUE(report);
        EXPECT_EQ(*report->find("stage")->as_string(), "downloading");
        const int pct = static_cast<int>(*report->find("progress_pct")->as_u64());
        // Every 5 % from 5 % on, and 100 % whatever came before it.
        if (pct < 100) {
            // After a report of 8 %, 13 % passes and 12 % fails. A jump from 98 % to 100 % is let
            // through here and checked only for being an increase.
            EXPECT_GE(pct, last_pct + 5);
        }
        EXPECT_GT(pct, last_pct);
        last_pct = pct;
    }
    EXPECT_EQ(progress.back(), R"({"stage":"completed","progress_pct":100,"bytes_done":400000,"total_bytes":400000})");
    ASSERT_FALSE(daemon.puts_on("ulmex/devices/dev-1/models/p1/status").empty());
    EXPECT_EQ(daemon.puts_on("ulmex/devices/dev-1/models/p1/status").back(), R"({"installed":true})");

    // The snapshot is polled because it may trail the command's result.
    ASSERT_TRUE(wait_until([&] {
        auto snapshot = daemon.status();
        return snapshot.models.size() == 1 && snapshot.models[0].installed;
    }));
    const auto view = daemon.status().models.at(0);
    EXPECT_EQ(view.pipeline_id, "p1");
    EXPECT_TRUE(view.serving);
    EXPECT_FALSE(view.progress);
}

TEST(DeployEndToEnd, FailedDownloadAnswersTheError) {
    DaemonHarness daemon;
    daemon.write_session();
    daemon.control().on("GET", "/models/p2/download/dev-1/agent", qelt_test::Reply::text("gone", 404));
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));
    daemon.inject_command(
        R"({"id":"d2","type":"DEPLOY_MODEL","pipeline_id":"p2","model_name":"m.gguf",)"
        R"("config":{"kind":"language_model","pipeline_id":"p2","model_name":"m.gguf"}})");
    auto result = daemon.wait_for_put("ulmex/devices/dev-1/commands/d2/result", 10000ms);
    ASSERT_TRUE(result);
    // Only the start is compared, which leaves the wording after the 404 open.
    EXPECT_TRUE(result->starts_with(R"({"status":"failed","output":"control api: 404)")) << *result;
    EXPECT_FALSE(fs::exists(models_dir(daemon.root()) / "m.gguf"));
}

}  // namespace
