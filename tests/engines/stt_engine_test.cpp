/*
 * Tests the speech-to-text engine from its argument list to the whisper-server process it keeps
 * running. Each test applies a list of pipelines, then looks at the recorded starts, the captured
 * log and the health report to see whether the process was kept, replaced or stopped. Applying the
 * same settings again must leave a good process alone, while changed arguments, a dead process or
 * one that failed its health check lead to a new start. The fake server is steered by environment
 * variables, which have to be in place before the apply that starts it.
 */
#include "engines/stt.hpp"

#include "engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace engines_test;
using namespace qelt_core::engines;
namespace fake = qelt_test::fake_engine;
using qelt_core::desired::AudioTranscriber;
using qelt_core::desired::Pipeline;

Pipeline stt(std::string id, std::string file, qelt_core::desired::SttEngine engine = {},
             std::optional<std::uint16_t> port = std::nullopt) {
    // The alias is copied before id is moved from. The braces below evaluate left to right, so
    // taking the alias from id there would read a moved-from string.
    std::string alias = id;
    return AudioTranscriber{std::move(id), std::move(file), std::move(engine),
                            qelt_core::desired::SttServing{std::move(alias), {}, port}};
}

class SttEngineTest : public EngineFixture {
protected:
    SpeechToTextEngine engine{fake_build_fetcher(fetches)};
    // The variable must be set by the time this is called, because a string cannot be built from
    // the null pointer that getenv returns otherwise.
    std::string default_port() const { return std::getenv("QELT_STT_BACKEND_PORT"); }
    // The engine is stopped first, while the io_context that its stop runs on and the rest of the
    // base fixture are still in use.
    void TearDown() override {
        qelt_test::run_to_end(ctx, engine.stop());
        EngineFixture::TearDown();
    }
};

TEST_F(SttEngineTest, ArgumentLists) {
    struct Case {
        const char* name;
        AudioTranscriber pipeline;
        std::vector<std::string> tail;
    };
    qelt_core::desired::SttEngine all;
    all.language = "de";
    all.n_threads = 4;
    all.beam_size = 5;
    const std::string port = default_port();
    // A port set on the pipeline wins over the one from the environment. Settings left empty add
    // no flag, so the plain case ends after the port.
    const Case cases[] = {
        {"plain", std::get<AudioTranscriber>(stt("a", "w.bin")), {"--port", port}},
        {"serving port", std::get<AudioTranscriber>(stt("a", "w.bin", {}, 9000)), {"--port", "9000"}},
        {"all settings", std::get<AudioTranscriber>(stt("a", "w.bin", all)),
         {"--port", port, "--language", "de", "--threads", "4", "--beam-size", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model path, host and their order are common to all cases, so the table lists just
        // what follows them. The order counts, since the vectors are compared element by element.
        std::vector<std::string> expected = {"--model", (root / "models/w.bin").string(), "--host", "127.0.0.1"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(stt_server_args(c.pipeline, root), expected);
    }
}

TEST_F(SttEngineTest, ServesTheFirstTranscriberAndRestartsOnChange) {
    qelt_test::LogCapture logs("info");
    // b is listed first but a is served: the first is taken by id and not by position in the list.
    // This way a reordered list does not restart the server.
    ASSERT_TRUE(apply(engine, {stt("b", "b.bin"), stt("a", "a.bin")}));
    auto starts = fake::wait_for_starts(records, "whisper-server", 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].argv, (std::vector<std::string>{(root / "engines/stt/whisper/whisper-server").string(), "--model",
                                                        (root / "models/a.bin").string(), "--host", "127.0.0.1", "--port",
                                                        default_port()}));
    // The program's own directory is put on the library path, so that shared libraries lying
    // beside it can be found.
    EXPECT_EQ(starts[0].env_value("LD_LIBRARY_PATH"), (root / "engines/stt/whisper").string());
    EXPECT_EQ(logs.with_message("whisper-server hosts one model per process; serving the first").at(0).field("requested"), "2");
    EXPECT_EQ(logs.with_message("serving a (stt) on port " + default_port()).size(), 1u);

    // Same again: nothing happens; three transcribers do not warn a second time.
    ASSERT_TRUE(apply(engine, {stt("b", "b.bin"), stt("a", "a.bin"), stt("c", "c.bin")}));
    EXPECT_EQ(fake::instances(records, "whisper-server").size(), 1u);
    EXPECT_EQ(logs.with_message("whisper-server hosts one model per process; serving the first").size(), 1u);

    // Health names both requested models in the order given, though the process hosts a alone.
    auto health = engine.health(refs({stt("b", "b.bin"), stt("a", "a.bin")}));
    EXPECT_EQ(health.kind, "stt");
    EXPECT_EQ(health.models, (std::vector<std::string>{"b", "a"}));

    // A changed beam size restarts it.
    qelt_core::desired::SttEngine beam;
    beam.beam_size = 3;
    // Read before the next apply, which replaces the process and with it the pid.
    const int first = *engine.sidecar_pid();
    ASSERT_TRUE(apply(engine, {stt("a", "a.bin", beam)}));
    EXPECT_FALSE(fake::process_alive(first));
    EXPECT_EQ(fake::wait_for_starts(records, "whisper-server", 2).size(), 2u);
    EXPECT_EQ(logs.with_message("serving a (stt) on port " + default_port()).size(), 2u);

    // Died: started again with the same arguments.
    ::kill(*engine.sidecar_pid(), SIGKILL);
    // The engine has to notice the exit first. While it still believed the process to be running,
    // an apply with unchanged arguments would do nothing.
    ASSERT_TRUE(qelt_test::run_until(ctx, [&] { return !engine.is_running(); }));
    ASSERT_TRUE(apply(engine, {stt("a", "a.bin", beam)}));
    // The records keep earlier processes too, so 3 is the total of the first start, the changed
    // beam size and this restart.
    EXPECT_EQ(fake::wait_for_starts(records, "whisper-server", 3).size(), 3u);

    ASSERT_TRUE(apply(engine, {}));
    EXPECT_FALSE(engine.is_running());
    EXPECT_EQ(logs.with_message("nothing left to transcribe; whisper-server stopped").size(), 1u);
}

TEST_F(SttEngineTest, AnArgumentWithASpaceIsNotTakenForTwo) {
    // "de --threads 4" as one language is another argument list than "de" with --threads 4.
    qelt_core::desired::SttEngine joined;
    // Joined with spaces, both argument lists would read "--language de --threads 4". They differ
    // just as separate elements, so the engine has to compare them that way to see the change.
    joined.language = "de --threads 4";
    qelt_core::desired::SttEngine apart;
    apart.language = "de";
    apart.n_threads = 4;
    ASSERT_TRUE(apply(engine, {stt("a", "a.bin", apart)}));
    ASSERT_EQ(fake::wait_for_starts(records, "whisper-server", 1).size(), 1u);
    const int first = *engine.sidecar_pid();
    ASSERT_TRUE(apply(engine, {stt("a", "a.bin", joined)}));
    // Both applies must have started their own process; an unchanged pid would mean the two lists
    // were taken for equal.
    EXPECT_NE(*engine.sidecar_pid(), first);
    EXPECT_EQ(fake::wait_for_starts(records, "whisper-server", 2).size(), 2u);
}

// whisper-server loads its model before it listens: until its health endpoint answers it is
// starting, and one that never does is failed past the start limit and counts as down, so
// that the supervisor restarts it; the next start replaces the hung one.
TEST_F(SttEngineTest, AServerThatNeverAnswersItsHealthCheckFailsAndIsReplaced) {
    // The limit is shortened to 1 second to keep the test quick, and -1 makes the fake server hold
    // back its health answer for good.
    env.set("QELT_ENGINE_START_LIMIT_SECS", "1").set("QELT_FAKE_WHISPER_SERVER_HEALTH_AFTER_MS", "-1");
    const std::vector<Pipeline> list = {stt("t1", "w.bin")};
    ASSERT_TRUE(apply(engine, list));
    // The apply above succeeds while the server is still starting. The failure comes later, so the
    // context is run until the state changes.
    ASSERT_TRUE(qelt_test::run_until(ctx, [&] { return engine.health(refs(list)).state == "failed"; }));
    const auto health = engine.health(refs(list));
    EXPECT_FALSE(health.running);
    ASSERT_TRUE(health.detail);
    EXPECT_TRUE(health.detail->starts_with("did not become healthy within 1 s")) << *health.detail;
    // The hung process still has a pid here, although health already reports it as not running.
    const int hung = *engine.sidecar_pid();

    // Removed before the next apply, so the new process starts without it and can become healthy.
    // The list is the same as before, which shows that a failed server is replaced even when its
    // arguments have not changed.
    env.unset("QELT_FAKE_WHISPER_SERVER_HEALTH_AFTER_MS");
    ASSERT_TRUE(apply(engine, list));
    ASSERT_TRUE(qelt_test::run_until(ctx, [&] { return engine.is_healthy(); }));
    EXPECT_NE(*engine.sidecar_pid(), hung);
    EXPECT_FALSE(fake::process_alive(hung));
    EXPECT_EQ(engine.health(refs(list)).state, "serving");
}

}  // namespace
