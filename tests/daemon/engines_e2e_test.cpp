/*
 * Deploys models to a daemon that installs engine builds from a local fake store and starts them
 * as real child processes. The fake programs leave records of their arguments, environment and
 * signals in a directory, and the tests read these to see what was started, reloaded or stopped.
 * The fixture prepares the store, environment and session but leaves start() to each test, so
 * options can still be changed. A usual test starts the daemon, waits for its first status,
 * deploys, waits for the engine's record and then looks at commands, processes or served replies.
 */
#include <signal.h>

#include <fstream>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "daemon_harness.hpp"
#include "engines/swap_config.hpp"
#include "foundation/paths.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_engine_builds.hpp"
#include "support/fake_engine_program.hpp"
#include "support/fake_store.hpp"
#include "support/file_text.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/real_clients.hpp"
#include "transport/http/client.hpp"
#include "transport/http/request.hpp"

namespace {

using namespace daemon_test;
using namespace qelt_core;
namespace fs = std::filesystem;
namespace fake = qelt_test::fake_engine;

// Member order matters here. The records path is built from the daemon's home, so it is declared
// after the daemon. Destruction runs in reverse, so the daemon is shut down while the store still
// exists and the log capture is still in place.
class EnginesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(records);
        qelt_test::publish_fake_engine_builds(store);
        // These variables must be set before a test calls start(). The llama-server base port is
        // fixed at 8200 because the expected swap configuration names it; the two backend ports
        // are picked per test so that the expected arguments can quote them.
        daemon.home()
            .env()
            .set("QUORVANE_ARTIFACT_BASE", store.base_url())
            .set("QELT_FAKE_ENGINE_DIR", records.string())
            .set("QELT_LLM_BACKEND_PORT", std::to_string(llm_port))
            .set("QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port()))
            .set("QELT_LLAMA_SERVER_BASE_PORT", "8200")
            .set("QELT_STT_BACKEND_PORT", std::to_string(stt_port));
        daemon.write_session();
    }

    // Registers the download and then sends the command, so the file can be fetched as soon as the
    // daemon asks. The config is inserted unquoted and must be a complete JSON object. Each id
    // must be new within the test, since the first result under it is taken. A failed check leaves
    // this helper, not the calling test.
    void deploy(const std::string& id, const std::string& pipeline, const std::string& file, const std::string& config) {
        daemon.control().on("GET", "/models/" + pipeline + "/download/dev-1/agent", qelt_test::Reply::generated(4096));
        daemon.inject_command(R"({"id":")" + id + R"(","type":"DEPLOY_MODEL","pipeline_id":")" + pipeline +
                              R"(","model_name":")" + file + R"(","config":)" + config + "}");
        auto result = daemon.wait_for_put("ulmex/devices/dev-1/commands/" + id + "/result", 20000ms);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, R"({"status":"completed","output":"model deployed"})");
    }

    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the daemon can still be asked for
        // its status. Passing tests print nothing.
        if (!HasFailure()) return;
        for (const auto& r : store.requests()) std::cerr << "store: " << r.method << " " << r.path << " " << r.status << "\n";
        std::cerr << "status engines: " << daemon.status().engines.size() << "\n";
        for (const auto& e : logs.events()) {
            // Warnings and worse are printed from every target, lower levels only from the targets
            // that take part in installing and running engines.
            if (e.level >= qelt_core::log::Level::Warn || e.target.find("engines") != std::string::npos || e.target.find("reconciler") != std::string::npos || e.target.find("sidecar") != std::string::npos || e.target.find("store") != std::string::npos || e.target.find("downloads") != std::string::npos) {
                std::string fields;
                for (const auto& f : e.fields) fields += " " + f.name + "=" + f.value;
                std::cerr << e.target << ": " << e.message << fields << "\n";
            }
        }
    }

    // A served engine starts as soon as its model is installed: the clock stands still, so no
    // housekeeping repair pass can be what starts it.
    std::vector<fake::Instance> starts_of(const std::string& role, std::size_t count) {
        // The outcome of the wait is ignored on purpose: the caller compares the number of records
        // itself, and a shortfall shows up there. Waiting for "at least" lets a surplus start show
        // up as well.
        wait_until([&] { return fake::instances(records, role).size() >= count; }, 30000ms);
        return fake::instances(records, role);
    }

    qelt_test::LogCapture logs{"info"};
    qelt_test::FakeStore store;
    DaemonHarness daemon;
    fs::path records = daemon.home().base() / "records";
    std::uint16_t llm_port = qelt_test::free_loopback_port();
    std::uint16_t stt_port = qelt_test::free_loopback_port();
};

TEST_F(EnginesEndToEnd, ALanguageModelIsServedReloadedOnceAndStoppedOnRemoval) {
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));
    deploy("d1", "p1", "tiny.gguf",
           R"({"kind":"language_model","pipeline_id":"p1","model_name":"tiny.gguf","engine":{"n_ctx":2048},)"
           R"("serving":{"alias":"tiny"}})");

    auto starts = starts_of("llama-swap", 1);
    ASSERT_EQ(starts.size(), 1u);
    const fs::path root = daemon.root();
    const fs::path config = root / "engines/llm/swap_config.json";
    // The whole argument list is compared, so an added, missing or reordered argument fails the
    // test.
    EXPECT_EQ(starts[0].argv, (std::vector<std::string>{(root / "engines/llm/llama-swap").string(), "--config",
                                                        config.string(), "--listen",
                                                        "127.0.0.1:" + std::to_string(llm_port)}));
    const std::string llama = (root / "engines/llm/llama").string();
    engines::SwapConfig expected;
    // The expected file goes through the daemon's own writer, so the comparison is about its
    // content and need not repeat the JSON layout. The 2048 comes from n_ctx in the deployed
    // config, and the alias serves as both the key and the --alias argument.
    expected.models["tiny"] = engines::SwapModel{
        "\"" + llama + "/llama-server\" --model \"" + (root / "models/tiny.gguf").string() +
            "\" --port 8200 --n-gpu-layers auto --ctx-size 2048 --alias \"tiny\" --log-prefix --log-timestamps",
        "http://127.0.0.1:8200", 300, {"LD_LIBRARY_PATH=" + llama}};
    EXPECT_EQ(qelt_test::read_file(config), engines::write_swap_config(expected));
    // llama-swap is installed into the folder that holds the llama-cpp build and the
    // configuration: neither install took the other's files away.
    EXPECT_TRUE(fs::is_regular_file(llama + "/llama-server"));
    EXPECT_TRUE(fs::is_regular_file(root / "engines/llm/llama-swap"));

    ASSERT_TRUE(wait_until([&] {
        auto s = daemon.status();
        for (const auto& e : s.engines) {
            // A running engine is not enough: its context for "tiny" must be known and the agent's
            // phase must be Serving, or the poll goes on.
            if (e.kind == "llm" && e.running && e.contexts.count("tiny")) return s.phase == status::AgentPhase::Serving;
        }
        return false;
    }, 10000ms));
    const auto snapshot = daemon.status();
    const auto llm = std::find_if(snapshot.engines.begin(), snapshot.engines.end(), [](auto& e) { return e.kind == "llm"; });
    EXPECT_EQ(llm->models, std::vector<std::string>{"tiny"});
    EXPECT_EQ(llm->contexts.at("tiny"), 2048u);

    // llama-swap answers on its port.
    {
        boost::asio::io_context io;
        transport::http::Client client(io.get_executor());
        transport::http::Request request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(llm_port) + "/v1/chat/completions";
        request.body = std::string(R"({"model":"tiny","messages":[{"role":"user","content":"hi"}]})");
        std::optional<Result<transport::http::Response>> reply;
        // The reply stays empty unless the completion handler ran, and holds an error if the fetch
        // failed; the check after run() covers both. The run ends by itself once the fetch has no
        // work left.
        boost::asio::co_spawn(io, client.fetch(std::move(request)), [&](std::exception_ptr, auto r) { reply = std::move(r); });
        io.run();
        ASSERT_TRUE(reply && *reply);
        EXPECT_EQ((*reply)->status, 200u);
        EXPECT_NE((*reply)->body.find("fake reply"), std::string::npos);
    }

    // A changed context: exactly one reload, no restart.
    const int pid = starts[0].pid;
    // The same config as deployed, with n_ctx raised from 2048 to 4096 as the one difference.
    daemon.inject_command(R"({"id":"u1","type":"UPDATE_PIPELINE","pipeline_id":"p1","config":)"
                          R"({"kind":"language_model","pipeline_id":"p1","model_name":"tiny.gguf","engine":{"n_ctx":4096},)"
                          R"("serving":{"alias":"tiny"}}})");
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/commands/u1/result", 10000ms));
    // The signal is looked for under the pid of the first start, so a replacement process could
    // not satisfy this wait.
    ASSERT_TRUE(fake::wait_for_event(records, "llama-swap", pid, "signal HUP"));
    ASSERT_TRUE(wait_until([&] { return qelt_test::read_file(config).find("--ctx-size 4096") != std::string::npos; }));
    // A further status command applies nothing new.
    daemon.inject_command(R"({"id":"s1","type":"STATUS"})");
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/commands/s1/result", 10000ms));
    // The records are read afresh, because the earlier copy predates the signal. One instance
    // means no restart, and one HUP means that the status command caused no second reload.
    auto after = fake::instances(records, "llama-swap");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(std::count(after[0].events.begin(), after[0].events.end(), "signal HUP"), 1);

    // Removing the model stops llama-swap.
    daemon.inject_command(R"({"id":"r1","type":"UNINSTALL_MODEL","pipeline_id":"p1","force_stop":true})");
    auto removed = daemon.wait_for_put("ulmex/devices/dev-1/commands/r1/result", 10000ms);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, R"({"status":"completed","output":"model uninstalled"})");
    // The process is polled for, as it may outlive the command's answer for a moment.
    EXPECT_TRUE(wait_until([&] { return !fake::process_alive(pid); }, 10000ms));
    // The record remains readable after the process is gone and shows that it was asked to stop
    // with TERM.
    EXPECT_TRUE(fake::instances(records, "llama-swap").at(0).has_event("signal TERM"));
}

TEST_F(EnginesEndToEnd, AServedModelIsUninstalledOnlyWithForceStopWhichStopsItAndRemovesItsFile) {
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));
    deploy("d1", "p1", "tiny.gguf",
           R"({"kind":"language_model","pipeline_id":"p1","model_name":"tiny.gguf","serving":{"alias":"tiny"}})");
    auto starts = starts_of("llama-swap", 1);
    ASSERT_EQ(starts.size(), 1u);
    // The pid is kept to tell whether this very process survives the refusal and ends after the
    // forced removal.
    const int pid = starts[0].pid;
    const fs::path model = daemon.root() / "models/tiny.gguf";
    ASSERT_TRUE(fs::exists(model));

    daemon.inject_command(R"({"id":"r1","type":"UNINSTALL_MODEL","pipeline_id":"p1"})");
    auto refused = daemon.wait_for_put("ulmex/devices/dev-1/commands/r1/result", 10000ms);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, R"({"status":"failed","output":"invalid command: pipeline p1 is serving; retry with force_stop"})");
    // A refusal must leave no trace: both the process and the model file are still there.
    EXPECT_TRUE(fake::process_alive(pid));
    EXPECT_TRUE(fs::exists(model));

    // A new id, because r1 already has an answer that would be returned at once.
    daemon.inject_command(R"({"id":"r2","type":"UNINSTALL_MODEL","pipeline_id":"p1","force_stop":true})");
    auto removed = daemon.wait_for_put("ulmex/devices/dev-1/commands/r2/result", 10000ms);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, R"({"status":"completed","output":"model uninstalled"})");
    EXPECT_TRUE(wait_until([&] { return !fake::process_alive(pid); }, 10000ms));
    EXPECT_FALSE(fs::exists(model));
    // The engine has to leave the status as well; this is polled since the snapshot may follow the
    // process's end with a delay.
    EXPECT_TRUE(wait_until([&] {
        const auto s = daemon.status();
        return std::none_of(s.engines.begin(), s.engines.end(), [](const auto& e) { return e.kind == "llm"; });
    }, 10000ms));
    EXPECT_EQ(fake::instances(records, "llama-swap").size(), 1u);  // not started again
}

TEST_F(EnginesEndToEnd, ATranscriberStartsWhisperServer) {
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));
    deploy("d2", "t1", "whisper.bin",
           R"({"kind":"audio_transcriber","pipeline_id":"t1","model_name":"whisper.bin","engine":{"language":"en"},)"
           R"("serving":{"alias":"listen"}})");
    auto starts = starts_of("whisper-server", 1);
    ASSERT_EQ(starts.size(), 1u);
    const fs::path root = daemon.root();
    // The language from the engine section ends up as the last argument pair, while the alias
    // "listen" does not appear in the arguments at all.
    EXPECT_EQ(starts[0].argv, (std::vector<std::string>{(root / "engines/stt/whisper/whisper-server").string(), "--model",
                                                        (root / "models/whisper.bin").string(), "--host", "127.0.0.1",
                                                        "--port", std::to_string(stt_port), "--language", "en"}));
    // The libraries are looked up in the folder whisper-server was installed to.
    EXPECT_EQ(starts[0].env_value("LD_LIBRARY_PATH"), (root / "engines/stt/whisper").string());
}

}  // namespace

namespace {

// The deployed model, served to the clients applications use: curl and the official OpenAI
// SDK reach llama-swap through the agent's local API, and the usage reaches the metrics.
TEST_F(EnginesEndToEnd, ADeployedLanguageModelIsServedToRealClientsThroughTheLocalApi) {
    // Checked before anything is started, as the skip leaves the test at this point.
    if (!qelt_test::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    // Fixed readings keep the metrics samples independent of the machine's hardware. The sampler
    // has to be set before start().
    daemon.options().device_sampler = std::make_shared<FixedSampler>();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));
    deploy("d1", "p1", "tiny.gguf",
           R"({"kind":"language_model","pipeline_id":"p1","model_name":"tiny.gguf","serving":{"alias":"tiny"}})");
    ASSERT_EQ(starts_of("llama-swap", 1).size(), 1u);
    // This is the port the harness chose for the gateway, not the engine's own port, so the
    // requests below pass through the local API.
    const std::string base = fmt::format("http://127.0.0.1:{}", *daemon.options().gateway.port);

    EXPECT_EQ(qelt_test::shell_output(fmt::format("curl -s --max-time 10 {}/healthz", base)), R"({"status":"ok"})");
    // Doubled braces are how fmt writes a literal brace; the single {} takes the base address. The
    // single quotes keep the shell from touching the JSON.
    const auto completion_command = fmt::format(
        "curl -s --max-time 10 -H 'Content-Type: application/json' "
        "-d '{{\"model\":\"tiny\",\"messages\":[{{\"role\":\"user\",\"content\":\"hi\"}}]}}' {}/v1/chat/completions",
        base);
    std::string completion;
    // llama-swap may take a moment to listen after its start.
    EXPECT_TRUE(wait_until([&] {
        // One try can take curl's full 10 s. With a limit of 20 s, a try begun just before it ends
        // near 30 s, and the final check in wait_until can bring the total to about 40 s.
        completion = qelt_test::shell_output(completion_command);
        return completion.find("fake reply from llama-swap") != std::string::npos;
    }, 20000ms)) << completion;
    // The -N option turns off curl's output buffering for the event stream.
    const auto streamed = qelt_test::shell_output(fmt::format(
        "curl -sN --max-time 10 -H 'Content-Type: application/json' "
        "-d '{{\"model\":\"tiny\",\"stream\":true,\"messages\":[]}}' {}/v1/chat/completions",
        base));
    // Finding "from llama-swap" as a complete content value shows that the reply came in more than
    // one piece; the unsplit text would start with "fake reply".
    EXPECT_NE(streamed.find(R"("content":"from llama-swap")"), std::string::npos) << streamed;
    // The end marker with its blank line shows that the gateway passed the stream on to its very
    // end.
    EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n")) << streamed;

    // Without the SDK just this part is left out. GTEST_SKIP would leave the test and lose the
    // metrics check that follows.
    if (const auto reason = qelt_test::openai_sdk_skip_reason(); reason.empty()) {
        const auto run = qelt_test::run_openai_sdk(base + "/v1", "tiny");
        ASSERT_TRUE(run.readable) << run.output;
        ASSERT_EQ(run.records.size(), 3u) << run.output;
        EXPECT_EQ(*run.records[1].find("content")->as_string(), "fake reply from llama-swap") << run.output;
        std::string text;
        for (const auto& chunk : *run.records[2].find("chunks")->as_array()) {
            // Chunks whose content is not a string, such as null, add nothing to the text.
            if (const auto* content = chunk.find("content")->as_string()) text += *content;
        }
        EXPECT_EQ(text, "fake reply from llama-swap") << run.output;
    } else {
        std::cerr << "the OpenAI SDK part is skipped: " << reason << "\n";
    }

    // The next metrics sample names the model the gateway just served.
    EXPECT_TRUE(wait_until([&] {
        // The daemon's timers stand still until the clock is moved, so each poll advances it by 5
        // s. Repeating this covers a sample taken before the usage was counted. While no sample
        // names a model, the empty optional compares unequal and the wait goes on.
        daemon.clock().advance(std::chrono::seconds(5));
        return last_serving_model(daemon) == "tiny";
    }, 10000ms));
}

}  // namespace
