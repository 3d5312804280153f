/*
 * Runs a whole daemon with a fake model library, a scripted camera and a fake control plane, and
 * follows an image classifier from deployment to shutdown. Commands go in over the bus and their
 * results come back on a key built from the command id, while detections arrive on the pipeline's
 * own results key. The test moves forward by waiting for observable state, since the daemon works
 * in the background.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_harness.hpp"
#include "desired/records.hpp"
#include "engines/classifier/classifier_model.hpp"
#include "support/classifier_fakes.hpp"
#include "support/fake_litert.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace daemon_test;
using namespace qelt_core;
using namespace classifier_test;

const std::string kResultsPrefix = "ulmex/devices/dev-1/models/c1/results/";

// Shares a log capture, a camera script and a daemon between the test and the fixture. The daemon
// is declared last, so it is destroyed first, while the camera script and the log capture still
// exist.
class ClassifierEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The library path and the capture devices must be in place before the test calls start().
        daemon.home().env().set(std::string(engines::classifier::kLitertLibraryEnv),
                                qelt_test::fake_litert_library().string());
        daemon.options().classifier_capture = scripted_devices(camera);
        daemon.write_session();
    }
    void TearDown() override {
        // After a failure, prints the classifier's log records and whatever else was a warning or
        // worse; a passing test stays quiet.
        if (!HasFailure()) return;
        for (const auto& e : logs.events()) {
            if (e.target.find("classifier") == std::string::npos && e.level < log::Level::Warn) continue;
            std::string fields;
            for (const auto& f : e.fields) fields += " " + f.name + "=" + f.value;
            std::cerr << e.target << ": " << e.message << fields << "\n";
        }
    }

    // Returns the payloads published so far for pipeline c1, in the order the router lists them.
    std::vector<std::string> results() {
        std::vector<std::string> out;
        for (const auto& put : daemon.router().puts()) {
            if (put.key.starts_with(kResultsPrefix)) out.emplace_back(put.payload.begin(), put.payload.end());
        }
        return out;
    }

    // The body is the rest of the JSON object without its braces, because the id is put in front
    // of it. An empty return means that no result was seen, so callers assert on it before going
    // on.
    std::optional<std::string> command(const std::string& id, const std::string& body) {
        daemon.inject_command(R"({"id":")" + id + R"(",)" + body + "}");
        return daemon.wait_for_put("ulmex/devices/dev-1/commands/" + id + "/result", 20000ms);
    }

    qelt_test::LogCapture logs{"info"};
    std::shared_ptr<CameraScript> camera = std::make_shared<CameraScript>();
    DaemonHarness daemon;
};

TEST_F(ClassifierEndToEnd, AnImageClassifierPublishesItsDetectionsWhileInferenceIsOn) {
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));
    // The download must be answerable before DEPLOY_MODEL is sent, as the deployment fetches the
    // model from here.
    daemon.control().on("GET", "/models/c1/download/dev-1/agent",
                        qelt_test::Reply::text("qelt-fake-model\ninput 3 1,8,8,3 0.00392156863 0\noutput 1 1,10\n"));
    auto deployed = command("d1", R"("type":"DEPLOY_MODEL","pipeline_id":"c1","model_name":"birds.tflite",)"
                                  R"("config":{"kind":"image_classifier","pipeline_id":"c1","model_name":"birds.tflite"})");
    ASSERT_TRUE(deployed);
    EXPECT_EQ(*deployed, R"({"status":"completed","output":"model deployed"})");

    // Loaded, no worker yet: classifier pipelines start with inference off.
    ASSERT_TRUE(wait_until([&] {
        // One snapshot is kept, so that begin() and end() belong to the same vector.
        const auto s = daemon.status();
        return std::any_of(s.engines.begin(), s.engines.end(), [](const auto& e) {
            return e.kind == "classify" && e.running && e.models.size() == 1;
        });
    }, 20000ms));
    // Loading a model must not open the camera; that waits for START_MODEL_INFERENCE.
    EXPECT_EQ(camera->opened, 0);

    ASSERT_TRUE(command("s1", R"("type":"START_MODEL_INFERENCE","pipeline_id":"c1")"));
    ASSERT_TRUE(wait_until([&] { return camera->opened == 1; }, 20000ms));
    // Alternating colours: each run of one class is a finished detection.
    for (int i = 1; i <= 2; ++i) {
        // The frame count is cumulative: the colour changes after 15 frames and again after 30.
        // The second change closes the second run, which is why two results can be expected below.
        ASSERT_TRUE(wait_until([&] { return camera->frames >= 15 * i; }, 30000ms));
        camera->red = camera->red == 7 ? 3 : 7;
    }
    ASSERT_TRUE(wait_until([&] { return results().size() >= 2; }, 30000ms));
    const auto first = results().front();
    EXPECT_TRUE(first.starts_with(R"({"model_id":"birds","model_type":"classification",)"
                                  R"("sub_model_type":"image_classification","model_output_type":"text",)"
                                  R"("model_output":"class 7","model_output_confidence":0.9,"model_output_start_time":")"))
        << first;
    // Start and end are compared separately because the start time between them differs from run
    // to run.
    EXPECT_TRUE(first.ends_with(R"("model_output_metadata":{"source":"live_camera"}})")) << first;

    // STOP ends the worker; its camera is released.
    ASSERT_TRUE(command("s2", R"("type":"STOP_MODEL_INFERENCE","pipeline_id":"c1")"));
    ASSERT_TRUE(wait_until([&] { return camera->open_now == 0; }, 20000ms));
    ASSERT_TRUE(wait_until([&] { return !logs.with_message("live classification stopped").empty(); }, 20000ms));
}

}  // namespace
