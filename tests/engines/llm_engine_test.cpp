/*
 * Drives LanguageModelEngine with a fake llama-swap process, from a list of pipelines to a running
 * server. An apply fetches both builds, writes swap_config.json, and then starts, reloads, stops
 * or leaves alone its single process; health reports what came of it. The fake notes its command
 * line and signals in the records directory, where the tests read them. It runs at its own pace,
 * so a test waits for a record or for a change in the engine before it checks one.
 */
#include "engines/llm.hpp"

#include <fstream>

#include <boost/asio/co_spawn.hpp>

#include "engine_fixture.hpp"
#include "engines/swap_config.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "routing/breaker.hpp"
#include <thread>
#include "support/log_capture.hpp"
#include "transport/http/request.hpp"

namespace {

using namespace engines_test;
using namespace qelt_core::engines;
namespace fake = qelt_test::fake_engine;
using qelt_core::desired::Pipeline;
using qelt_core::routing::LocalEnginePhase;

// A file that cannot be opened reads as empty text. Binary mode keeps the bytes exact for
// comparison.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LlmEngineTest : public EngineFixture {
protected:
    // pool and fetches belong to the base class and so exist before this member. The port
    // variables are set only later, in SetUp.
    LanguageModelEngine engine{pool.get_executor(), fake_build_fetcher(fetches)};
    // Usable only after SetUp has set the variable.
    std::uint16_t backend_port() const { return static_cast<std::uint16_t>(std::stoi(std::getenv("QELT_LLM_BACKEND_PORT"))); }

    // The engine is stopped first, while ctx and pool can still run its work; the base class then
    // joins the pool. GoogleTest calls this after a failed ASSERT as well, so the process is ended
    // then too.
    void TearDown() override {
        qelt_test::run_to_end(ctx, engine.stop());
        EngineFixture::TearDown();
    }
};

TEST_F(LlmEngineTest, StartsLlamaSwapWithItsCommandLineAndConfiguration) {
    add_model("a.gguf", 4096);
    qelt_test::LogCapture logs;
    const std::vector<Pipeline> served = {llm("p1", "alpha", "a.gguf")};
    auto applied = apply(engine, served);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(fetches->builds, (std::vector<std::string>{"llama-cpp", "llama-swap"}));
    EXPECT_TRUE(engine.is_running());

    // is_running can be true before the fake has written its record, so the test waits for the
    // file.
    auto starts = fake::wait_for_starts(records, "llama-swap", 1);
    ASSERT_EQ(starts.size(), 1u);
    const std::string config_path = (root / "engines/llm/swap_config.json").string();
    EXPECT_EQ(starts[0].argv, (std::vector<std::string>{(root / "engines/llm/llama-swap").string(), "--config", config_path,
                                                        "--listen", "127.0.0.1:" + std::to_string(backend_port())}));
    const std::string llama = (root / "engines/llm/llama").string();
    // Port 8200 is the base port from the fixture, given to the first model. The context of 4096
    // comes from the model's header, as the pipeline sets none.
    const std::string expected_cmd = "\"" + llama + "/llama-server\" --model \"" + (root / "models/a.gguf").string() +
                                     "\" --port 8200 --n-gpu-layers auto --ctx-size 4096 --alias \"alpha\" --log-prefix --log-timestamps";
    SwapConfig expected;
    // llama-server gets its own directory as library path, so it finds the shared libraries
    // installed beside it.
    expected.models["alpha"] = SwapModel{expected_cmd, "http://127.0.0.1:8200", 300, {"LD_LIBRARY_PATH=" + llama}};
    // The expected bytes come from the same writer, so this checks what goes into the
    // configuration and not how it is formatted.
    EXPECT_EQ(file_text(config_path), write_swap_config(expected));

    auto health = engine.health(refs(served));
    EXPECT_EQ(health.kind, "llm");
    EXPECT_TRUE(health.running);
    EXPECT_EQ(health.models, std::vector<std::string>{"alpha"});
    EXPECT_EQ(health.contexts, (std::map<std::string, std::uint32_t>{{"alpha", 4096}}));
    // Two different ports: clients are pointed to the serve port, while the ui address uses
    // llama-swap's own port.
    EXPECT_EQ(logs.with_message("serving alpha on port " + std::string(std::getenv("QELT_SERVE_PORT")) +
                                " (llama-swap ui: http://127.0.0.1:" + std::to_string(backend_port()) + ")")
                  .size(),
              1u);

    // llama-swap answers on its port.
    qelt_core::transport::http::Client client(ctx.get_executor());
    qelt_core::transport::http::Request request;
    request.method = "POST";
    // Goes straight to llama-swap's own port, so only the started process can have answered.
    request.url = "http://127.0.0.1:" + std::to_string(backend_port()) + "/v1/chat/completions";
    request.body = std::string(R"({"model":"alpha","messages":[{"role":"user","content":"hi"}]})");
    auto reply = qelt_test::run_to_end(ctx, client.fetch(std::move(request)));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200u);
    EXPECT_NE(reply->body.find("fake reply from llama-swap"), std::string::npos);
}

// The phases build on each other: one engine goes through no change, reload, death and stop, and
// the process id tells a reload from a restart.
TEST_F(LlmEngineTest, UnchangedReloadedRestartedAndStopped) {
    add_model("a.gguf");
    add_model("b.gguf");
    qelt_core::desired::LlmEngine set_ctx;
    // A context set in the pipeline is used in place of the 4096 in the model's header.
    set_ctx.n_ctx = 2048;
    ASSERT_TRUE(apply(engine, {llm("p1", "alpha", "a.gguf", set_ctx)}));
    const int pid = *engine.sidecar_pid();
    // By default SIGHUP ends a process, so the fake has to be up before the reload below is sent.
    ASSERT_TRUE(fake::wait_for_event(records, "llama-swap", pid, "started"));
    const auto written = fs::last_write_time(root / "engines/llm/swap_config.json");

    // The same pipelines: nothing written, signalled or logged.
    {
        // Captured inside its own block, so the messages of the first start are not counted.
        qelt_test::LogCapture logs("info");
        ASSERT_TRUE(apply(engine, {llm("p1", "alpha", "a.gguf", set_ctx)}));
        EXPECT_TRUE(logs.with_message("sidecar reloaded (SIGHUP)").empty());
        EXPECT_TRUE(logs.with_message("starting sidecar").empty());
        EXPECT_EQ(fs::last_write_time(root / "engines/llm/swap_config.json"), written);
    }
    // A changed context: one reload of the same process.
    set_ctx.n_ctx = 8192;
    ASSERT_TRUE(apply(engine, {llm("p1", "alpha", "a.gguf", set_ctx)}));
    // The same id means the process was kept and told to read its configuration again.
    EXPECT_EQ(*engine.sidecar_pid(), pid);
    EXPECT_TRUE(fake::wait_for_event(records, "llama-swap", pid, "signal HUP"));
    // 8192 is above the 4096 the model was trained with, and is passed on as set.
    EXPECT_NE(file_text(root / "engines/llm/swap_config.json").find("--ctx-size 8192"), std::string::npos);

    // llama-swap died: the same bytes start it again.
    ::kill(pid, SIGKILL);
    // The engine learns of the death a little later than the kill, and an apply before that would
    // take the process for running.
    ASSERT_TRUE(qelt_test::run_until(ctx, [&] { return !engine.is_running(); }));
    // The configuration is unchanged here, so comparing files is not enough: the engine must also
    // see that its process is gone.
    ASSERT_TRUE(apply(engine, {llm("p1", "alpha", "a.gguf", set_ctx)}));
    EXPECT_NE(*engine.sidecar_pid(), pid);
    EXPECT_EQ(fake::wait_for_starts(records, "llama-swap", 2).size(), 2u);

    // Nothing left to serve: stopped, with the line.
    qelt_test::LogCapture logs("info");
    const int second = *engine.sidecar_pid();
    ASSERT_TRUE(apply(engine, {}));
    EXPECT_FALSE(engine.is_running());
    EXPECT_FALSE(fake::process_alive(second));
    EXPECT_EQ(logs.with_message("nothing left to serve; llama-swap stopped").size(), 1u);
    // Asked about a pipeline it no longer serves, the engine reports no context for it.
    EXPECT_TRUE(engine.health(refs({llm("p1", "alpha", "a.gguf")})).contexts.empty());
    // Stopping again is no error, and the count stays at one because nothing was running to be
    // stopped.
    ASSERT_TRUE(apply(engine, {}));
    EXPECT_EQ(logs.with_message("nothing left to serve; llama-swap stopped").size(), 1u);
}

TEST_F(LlmEngineTest, FailuresLeaveTheRunningLlamaSwapAlone) {
    add_model("a.gguf");
    ASSERT_TRUE(apply(engine, {llm("p1", "alpha", "a.gguf")}));
    const int pid = *engine.sidecar_pid();
    const std::string before = file_text(root / "engines/llm/swap_config.json");

    // Set after the first apply, so that one succeeds and leaves a running process to protect.
    fetches->failing = {"llama-cpp"};
    auto unfetched = apply(engine, {llm("p1", "alpha", "a.gguf")});
    ASSERT_FALSE(unfetched);
    EXPECT_EQ(unfetched.error().text(), "artifact store: no build llama-cpp");
    EXPECT_EQ(fetches->builds.back(), "llama-cpp");  // the second build is not tried

    EXPECT_EQ(*engine.sidecar_pid(), pid);
    EXPECT_TRUE(engine.is_running());
    // The fetch comes before the configuration is written, so a failed fetch leaves the old file
    // as it was.
    EXPECT_EQ(file_text(root / "engines/llm/swap_config.json"), before);
    // The fake writes its record only once it runs: wait for it instead of reading too early.
    const auto started = fake::wait_for_starts(records, "llama-swap", 1);
    ASSERT_EQ(started.size(), 1u);
    // Same process and no signal: the failed apply did not reach it at all.
    EXPECT_FALSE(started.at(0).has_event("signal HUP"));
}

TEST_F(LlmEngineTest, ATakenPortFailsAfterWritingTheConfiguration) {
    add_model("a.gguf");
    // Something else holds the llama-swap port.
    fake::install(dir.path() / "other", "llama-swap");
    // The same fake program serves as the other process, run from its own directory so that it
    // stays apart from the engine's installed files.
    qelt_core::system::ProcessSpec squatter;
    squatter.program = (dir.path() / "other" / "llama-swap").string();
    squatter.args = {"--listen", "127.0.0.1:" + std::to_string(backend_port())};
    auto held = qelt_core::system::Process::spawn(squatter);
    ASSERT_TRUE(held);
    ASSERT_EQ(fake::wait_for_starts(records, "llama-swap", 1).size(), 1u);
    // A started process is not yet a listening one. The loop goes on while the port is still free,
    // for at most 500 * 10 ms = 5 s, so that the apply below really finds it taken.
    for (int i = 0; i < 500 && qelt_core::ensure_port_free(backend_port(), "x"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto applied = apply(engine, {llm("p1", "alpha", "a.gguf")});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(), "llama-swap port " + std::to_string(backend_port()) + " is already in use by another process");
    // The port is checked after the configuration is written, so the file is there although
    // nothing was started.
    EXPECT_TRUE(fs::exists(root / "engines/llm/swap_config.json"));
    EXPECT_FALSE(engine.is_running());
    // The status says why the deployed model is not served.
    const auto health = engine.health(refs({llm("p1", "alpha", "a.gguf")}));
    EXPECT_EQ(health.state, "failed");
    // The status repeats the text of the error that apply returned.
    EXPECT_EQ(health.detail, applied.error().text());
}

TEST_F(LlmEngineTest, ASpawnFailureIsRetriedByTheNextApply) {
    add_model("a.gguf");
    // Set in this process because the fake inherits its environment when it is started.
    env.set("QELT_FAKE_LLAMA_SWAP_EXIT", "3");
    // The apply succeeds because it does not wait for the engine to become healthy, so an early
    // exit shows only afterwards.
    ASSERT_TRUE(apply(engine, {llm("p1", "alpha", "a.gguf")}));  // it starts, then exits at once
    ASSERT_TRUE(qelt_test::run_until(ctx, [&] { return !engine.is_running(); }));
    env.unset("QELT_FAKE_LLAMA_SWAP_EXIT");
    // The same pipelines as before; the dead process alone is reason enough to start again.
    ASSERT_TRUE(apply(engine, {llm("p1", "alpha", "a.gguf")}));
    EXPECT_TRUE(engine.is_running());
}

// A model llama-swap cannot carry is left out, and said so in the status, while the others
// are served; when none is left, nothing runs and the refusals stay visible.
TEST_F(LlmEngineTest, ARefusedModelIsSkippedReportedAndTheOthersServed) {
    add_model("a.gguf");
    add_model("b.gguf");
    // The quote in alpha's file name would close the quoted --model value and turn the rest into
    // options of its own. The two beta entries share an alias; the first one keeps it and the
    // second is left out.
    const std::vector<qelt_core::desired::Pipeline> list = {
        llm("p1", "alpha", "a.gguf\" --rpc \"x"), llm("p2", "beta", "b.gguf"), llm("p3", "beta", "a.gguf")};
    ASSERT_TRUE(apply(engine, list));
    EXPECT_TRUE(engine.is_running());
    const std::string config = file_text(root / "engines/llm/swap_config.json");
    EXPECT_NE(config.find("b.gguf"), std::string::npos);
    // The refused model must leave no trace in the file, neither its injected option nor its
    // alias.
    EXPECT_EQ(config.find("--rpc"), std::string::npos);
    EXPECT_EQ(config.find("\"alpha\""), std::string::npos);
    const auto health = engine.health(refs(list));
    // Refusals are listed in the order of the pipelines, each beginning with its alias.
    ASSERT_EQ(health.skipped.size(), 2u);
    EXPECT_TRUE(health.skipped[0].starts_with("alpha: model path ")) << health.skipped[0];
    EXPECT_TRUE(health.skipped[0].ends_with("holds a character the llama-swap command line cannot carry")) << health.skipped[0];
    EXPECT_EQ(health.skipped[1], "beta: duplicate serving alias 'beta'");

    // A dollar sign is refused just like a quote.
    const std::vector<qelt_core::desired::Pipeline> refused = {llm("p1", "alpha", "a$(id).gguf")};
    // Leaving out every model is still a successful apply; the reason is found only in the status.
    ASSERT_TRUE(apply(engine, refused));
    EXPECT_FALSE(engine.is_running());
    EXPECT_EQ(engine.health(refs(refused)).skipped.size(), 1u);
}

// An engine counts as serving only once its own health endpoint answers: until then it is
// starting (and the gateway is told so), and one that never answers within the start limit
// has failed, with the reason and the end of its log, and no longer counts as running.
TEST_F(LlmEngineTest, ReadinessFollowsTheHealthEndpointWithinTheStartLimit) {
    add_model("a.gguf");
    // Long enough for the 600 ms case to become healthy in time, and short enough to wait out in
    // the two cases that never do.
    env.set("QELT_ENGINE_START_LIMIT_SECS", "2");
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        bool serves;
    };
    const Case cases[] = {
        {"healthy at once", "QELT_FAKE_LLAMA_SWAP_HEALTH_AFTER_MS", "0", true},
        {"slow health", "QELT_FAKE_LLAMA_SWAP_HEALTH_AFTER_MS", "600", true},
        {"never healthy", "QELT_FAKE_LLAMA_SWAP_HEALTH_AFTER_MS", "-1", false},
        {"never listens", "QELT_FAKE_LLAMA_SWAP_NO_LISTEN", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new breaker for each case, so the phase begins at idle and nothing is carried over
        // from the case before.
        auto breaker = std::make_shared<qelt_core::routing::Breaker>(qelt_core::system_clock());
        LanguageModelEngine watched{pool.get_executor(), fake_build_fetcher(fetches), nullptr, breaker};
        EXPECT_EQ(qelt_core::routing::local_engine_phase(*breaker), LocalEnginePhase::idle);
        // Set before the apply, because the fake takes over the environment it is started with.
        env.set(c.variable, c.value);
        const std::vector<qelt_core::desired::Pipeline> list = {llm("p1", "alpha", "a.gguf")};
        // Applied without running the probe to its end, to see the start as it is reported.
        const auto served = refs(list);
        // Empty until the apply has ended, which is what the wait below looks for.
        std::optional<qelt_core::Status> applied;
        boost::asio::co_spawn(ctx, watched.apply(served, root, qelt_core::transport::http::Client(ctx.get_executor())),
                              [&](std::exception_ptr, qelt_core::Status outcome) { applied = std::move(outcome); });
        ASSERT_TRUE(qelt_test::run_until(ctx, [&] { return applied.has_value(); }));
        ASSERT_TRUE(*applied);
        const auto first = watched.health(served);
        // A case that can become healthy may already have done so by now, so both states are
        // accepted there. One that cannot must still be starting, not failed, as its two seconds
        // are not over.
        EXPECT_TRUE(first.state == "starting" || (c.serves && first.state == "serving")) << first.state;
        EXPECT_TRUE(first.state_secs);
        EXPECT_NE(qelt_core::routing::local_engine_phase(*breaker), LocalEnginePhase::idle);
        // Ends at the first final state; the failing cases get there only once the start limit has
        // passed.
        ASSERT_TRUE(qelt_test::run_until(ctx, [&] {
            const auto state = watched.health(refs(list)).state;
            return state == "serving" || state == "failed";
        }));
        const auto health = watched.health(refs(list));
        EXPECT_EQ(health.state, c.serves ? "serving" : "failed");
        EXPECT_EQ(watched.is_healthy(), c.serves);
        // An engine that missed the limit does not count as running.
        EXPECT_EQ(watched.is_running(), c.serves);
        EXPECT_EQ(qelt_core::routing::local_engine_phase(*breaker), c.serves ? LocalEnginePhase::serving : LocalEnginePhase::failed);
        if (!c.serves) {
            ASSERT_TRUE(health.detail);
            EXPECT_TRUE(health.detail->starts_with("did not become healthy within 2 s")) << *health.detail;
            // Without an open port the reason adds that the engine was not listening yet, which
            // sets it apart from one that answers as unhealthy.
            if (std::string(c.variable).ends_with("NO_LISTEN")) {
                EXPECT_NE(health.detail->find("loading, not listening yet"), std::string::npos) << *health.detail;
            }
            // The breaker carries the same reason as the status, so the gateway and the status
            // cannot tell different stories.
            EXPECT_EQ(qelt_core::routing::local_engine_state(*breaker).detail, *health.detail);
        }
        // Stopped before watched and its breaker go out of scope; the stop also puts the phase
        // back to idle, even after a failure.
        qelt_test::run_to_end(ctx, watched.stop());
        EXPECT_EQ(qelt_core::routing::local_engine_phase(*breaker), LocalEnginePhase::idle);
        // The cases use two different variables, so one left set would still act on a later case.
        env.unset(c.variable);
    }
}

}  // namespace
