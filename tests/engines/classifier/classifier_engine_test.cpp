/*
 * Drives a ClassifierEngine through apply, health and stop with fakes around it: a fake LiteRT
 * library, model files written by the test, a scripted camera and a recorder of published
 * detections. A test states the complete list of served pipelines, each with its active flag, and
 * apply runs on the test's io_context until the engine is done with it. Workers go on classifying
 * on their own threads afterwards, so tests poll frame counters and captured log lines with
 * eventually. The camera script, the fetch log and the recorder are shared with the engine, which
 * lets a test change their behaviour in the middle of a run.
 */
#include <gtest/gtest.h>

#include "support/classifier_fakes.hpp"
#include "desired/records.hpp"
#include "engines/classifier/classifier_engine.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "json/json.hpp"
#include "transport/messages.hpp"

namespace {

using namespace classifier_test;
namespace desired = qelt_core::desired;
using qelt_core::engines::ServedPipelines;

// Each test gets a fresh directory, environment, camera script and engine. The engine starts out
// able to publish and with the fake LiteRT library configured, and tests that need another
// situation change it before their first apply.
class ClassifierEngineTest : public testing::Test {
protected:
    ClassifierEngineTest() {
        fs::create_directories(root / "models");
        env.set(std::string(kLitertLibraryEnv), qelt_test::fake_litert_library().string());
    }
    ~ClassifierEngineTest() override {
        // Workers are threads of their own: end them before the test's objects go.
        engine.reset();
        // A worker can outlive the engine for a moment, still holding its camera. Waiting for
        // open_now to reach 0 keeps the members it uses alive until it has let go.
        eventually([&] { return camera->open_now == 0; });
        pool.join();
    }

    // Writes a model with an 8 by 8 input of three channels and ten output classes. It has no
    // manifest, so the loader takes its settings from these shapes.
    void model(const std::string& file) {
        qelt_test::write_fake_model(root / "models" / file, {"input 3 1,8,8,3 0.00392156863 0", "output 1 1,10"});
    }
    // Hands the engine the complete list, in the given order, and blocks until the apply has
    // ended. A pipeline left out of the list counts as no longer served, so apply({}) removes them
    // all.
    qelt_core::Status apply(const std::vector<std::pair<desired::Pipeline, bool>>& list) {
        ServedPipelines served;
        for (const auto& [p, active] : list) served.emplace_back(p, active);
        return qelt_test::run_to_end(ctx, engine->apply(served, root, qelt_core::transport::http::Client(ctx.get_executor())));
    }
    // Asks for the health of these pipelines without stating an active flag for them.
    qelt_core::status::EngineHealth health(const std::vector<desired::Pipeline>& list) {
        ServedPipelines served(list.begin(), list.end());
        return engine->health(served);
    }

    qelt_test::TempDir dir;
    qelt_test::EnvGuard env;
    // Members are initialised in the order of declaration. This one reads dir, published binds to
    // the object behind shared_published, and engine uses pool, fetches, camera and
    // shared_published, so each has to stay below what it reads.
    fs::path root = dir.path() / "root";
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<FetchLog> fetches = std::make_shared<FetchLog>();
    std::shared_ptr<CameraScript> camera = std::make_shared<CameraScript>();
    std::shared_ptr<Published> shared_published = std::make_shared<Published>();
    Published& published = *shared_published;
    // Tests may reset or replace the engine; the fakes it was given stay reachable through the
    // fixture.
    std::unique_ptr<ClassifierEngine> engine = std::make_unique<ClassifierEngine>(
        pool.get_executor(), recording_fetcher(fetches), Published::sender(shared_published), scripted_devices(camera));
};

desired::Pipeline image(const std::string& id, const std::string& file) { return desired::ImageClassifier{id, file}; }

TEST_F(ClassifierEngineTest, LoadsEveryModelAndRunsWorkersOnlyWhileActive) {
    model("birds.tflite");
    const auto p1 = image("p1", "birds.tflite");
    EXPECT_TRUE(engine->handles("image_classifier"));
    EXPECT_TRUE(engine->handles("audio_classifier"));
    EXPECT_FALSE(engine->handles("language_model"));
    EXPECT_FALSE(engine->is_running());

    // Installed, not active: loaded, no worker; running counts loaded models.
    ASSERT_TRUE(apply({{p1, false}}));
    EXPECT_EQ(camera->opened, 0);
    EXPECT_TRUE(engine->is_running());
    const auto h = health({p1});
    EXPECT_EQ(h.kind, "classify");
    EXPECT_TRUE(h.running);
    EXPECT_EQ(h.models, std::vector<std::string>{desired::pipeline_alias(p1)});

    // START: a worker opens the first camera and classifies; the solid frames give class 7.
    ASSERT_TRUE(apply({{p1, true}}));
    // Read without polling: the camera has been opened by the time apply returns, which is how a
    // failed open can become the result of an apply.
    EXPECT_EQ(camera->opened, 1);
    ASSERT_TRUE(eventually([&] { return camera->frames >= 12; }));  // more than a second of frames
    ASSERT_TRUE(apply({{p1, true}}));  // an alive worker is left alone
    EXPECT_EQ(camera->opened, 1);

    // STOP: the worker ends and reports the detection in progress; the model stays loaded.
    qelt_test::LogCapture logs("info");
    ASSERT_TRUE(apply({{p1, false}}));
    // Apply does not wait for the worker to finish, so its last log line is the signal. The count
    // below is read once, which relies on the worker publishing the open detection before it logs
    // the stop.
    ASSERT_TRUE(eventually([&] { return !logs.with_message("live classification stopped").empty(); }));
    ASSERT_EQ(published.count(), 1u);
    const auto& message = published.messages[0];
    EXPECT_EQ(message.pipeline_id, "p1");
    EXPECT_EQ(message.result.model_id, "birds");
    EXPECT_EQ(message.result.sub_model_type, "image_classification");
    // No label list goes with ten classes, so the class number is the published text.
    EXPECT_EQ(message.result.model_output, "class 7");
    EXPECT_FLOAT_EQ(message.result.model_output_confidence, 0.9f);
    EXPECT_GE(message.result.model_output_duration, 1.0);
    EXPECT_EQ(qelt_core::json::to_compact_json(message.result.model_output_metadata), R"({"source":"live_camera"})");
    EXPECT_TRUE(engine->is_running());
    EXPECT_EQ(health({p1}).models.size(), 1u);

    // No longer served: removed.
    ASSERT_TRUE(apply({}));
    EXPECT_FALSE(engine->is_running());
    EXPECT_TRUE(health({p1}).models.empty());
}

TEST_F(ClassifierEngineTest, AWorkerThatEndedIsStartedAgainAtTheNextApply) {
    model("birds.tflite");
    model("owls.tflite");
    const auto p1 = image("p1", "birds.tflite");
    const auto p2 = image("p2", "owls.tflite");
    ASSERT_TRUE(apply({{p1, true}, {p2, false}}));
    ASSERT_TRUE(eventually([&] { return camera->frames >= 1; }));
    qelt_test::LogCapture logs("info");
    camera->unplugged = true;
    // Both models are still loaded and p2 never had a worker. Running turns false because the
    // worker of an active pipeline has ended.
    ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
    const auto ended = logs.with_message("live classification ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].field("error"), "camera frame: No such device (os error 19)");
    camera->unplugged = false;
    // The list is the same as in the first apply; the ended worker alone is reason enough to open
    // the camera a second time.
    ASSERT_TRUE(apply({{p1, true}, {p2, false}}));
    EXPECT_EQ(camera->opened, 2);
    EXPECT_TRUE(engine->is_running());
}

TEST_F(ClassifierEngineTest, FailuresAreLoggedAndTheFirstIsReturned) {
    model("birds.tflite");
    camera->open_error = "No such file or directory (os error 2)";
    const auto bad1 = image("b1", "missing-one.tflite");
    const auto bad2 = image("b2", "missing-two.onnx");
    const auto good = image("p1", "birds.tflite");
    qelt_test::LogCapture logs("info");
    // The good pipeline stands between two that cannot load, which shows that a failure does not
    // end the apply. Three things go wrong here, and the error returned is that of bad1, the first
    // in the list.
    auto applied = apply({{bad1, false}, {good, true}, {bad2, false}});
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().text().starts_with("LiteRT load model: ")) << applied.error().text();
    const auto failed = logs.with_message("classifier model failed to load");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].field("alias"), desired::pipeline_alias(bad1));
    EXPECT_EQ(failed[1].field("error"), (root / "models" / "missing-two.onnx").string() +
                                            ": only .tflite classifiers are supported in this build");
    const auto not_started = logs.with_message("live classification did not start");
    ASSERT_EQ(not_started.size(), 1u);
    EXPECT_EQ(not_started[0].field("error"), "open camera 0: No such file or directory (os error 2)");
    // The good model stays loaded and is listed although its worker could not open the camera.
    EXPECT_EQ(health({bad1, good, bad2}).models, std::vector<std::string>{desired::pipeline_alias(good)});

    // With the loads fixed, the start failure is what the apply returns.
    auto second = apply({{good, true}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "open camera 0: No such file or directory (os error 2)");
}

TEST_F(ClassifierEngineTest, WithoutDetectionsModelsLoadButNoWorkerStarts) {
    model("birds.tflite");
    // Without a sender for detections there is nowhere to publish, so the active flag below loads
    // the model but opens no camera.
    engine = std::make_unique<ClassifierEngine>(pool.get_executor(), recording_fetcher(fetches), std::nullopt,
                                                scripted_devices(camera));
    ASSERT_TRUE(apply({{image("p1", "birds.tflite"), true}}));
    EXPECT_EQ(camera->opened, 0);
    EXPECT_TRUE(engine->is_running());
    qelt_test::run_to_end(ctx, engine->stop());
    EXPECT_FALSE(engine->is_running());
}

TEST_F(ClassifierEngineTest, AStoreWithoutALiteRtBuildMakesTheEngineUnavailable) {
    // The constructor pointed this variable at the fake library. Without it the runtime has to
    // come from the fetcher, which fails as set on the next line.
    env.unset(std::string(kLitertLibraryEnv));
    fetches->failure = qelt_core::CoreError::platform_artifact_missing("no litert build for linux-x64");
    model("birds.tflite");
    EXPECT_FALSE(engine->is_unavailable());
    EXPECT_FALSE(apply({{image("p1", "birds.tflite"), false}}));
    // The engine learns this from the failed fetch during apply; before that it still counts as
    // available.
    EXPECT_TRUE(engine->is_unavailable());
}

TEST_F(ClassifierEngineTest, AFullDetectionChannelIsWarnedOfAndTheWorkerGoesOn) {
    model("birds.tflite");
    published.full = true;
    qelt_test::LogCapture logs("info");
    const auto p1 = image("p1", "birds.tflite");
    ASSERT_TRUE(apply({{p1, true}}));
    // Alternate colours every 15 frames: each run of one class is a finished detection.
    std::thread flipper([&] {
        for (int i = 0; i < 2; ++i) {
            eventually([&] { return camera->frames >= 15 * (i + 1); });
            // The first change comes after at least 15 frames of class 7, which is more than the
            // second a detection needs, and so closes it. The second change does the same for
            // class 3.
            camera->red = camera->red == 7 ? 3 : 7;
        }
    });
    flipper.join();
    ASSERT_TRUE(eventually([&] { return !logs.with_message("classifier result dropped (publisher busy)").empty(); }));
    EXPECT_TRUE(engine->is_running());
    // The results were dropped, not kept for later, and the worker is still running.
    EXPECT_EQ(published.count(), 0u);
}

}  // namespace
