// How soon the language-model engine serves, against the engine program's own start, in one
// run on the fake engine program (tests/support/programs):
//   - the anchor: the program started by hand until its health endpoint answers;
//   - deploy to first completion: the engine's apply (build in place, configuration written,
//     llama-swap started) until the readiness probe says serving and a chat completion on
//     llama-swap's port is answered;
//   - crash to serving again: llama-swap killed with SIGKILL until the supervisor's restart
//     (the first exit restarts at once; the daemon's repair tick, every 5 s, is not counted)
//     has it serving and a completion is answered again.
// Each runs several times and the fastest run counts; the counters hold the times and their
// ratios to the anchor.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engines/llm.hpp"
#include "foundation/paths.hpp"
#include "support/async_run.hpp"
#include "support/fake_engine_program.hpp"
#include "support/free_port.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"
#include "transport/http/client.hpp"

#include "llm_root.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = qelt_core::transport::http;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct InstallFake {
    boost::asio::awaitable<qelt_core::Status> operator()(http::Client, std::string build, fs::path dest) const {
        if (!fs::exists(dest / (build == "llama-cpp" ? "llama-server" : "llama-swap"))) {
            qelt_test::fake_engine::install(dest, build == "llama-cpp" ? "llama-server" : "llama-swap");
        }
        co_return qelt_core::Status{};
    }
};

// One request on the loopback port: its status, 0 when nothing answered.
unsigned call(boost::asio::io_context& ctx, std::string method, std::uint16_t port, std::string path, std::string body = {}) {
    http::Client client(ctx.get_executor());
    http::Request request(std::move(method), "http://127.0.0.1:" + std::to_string(port) + path);
    request.bypass_proxy = true;
    request.timeout = std::chrono::seconds(5);
    if (!body.empty()) {
        request.headers.set("Content-Type", "application/json");
        request.body = std::move(body);
    }
    auto reply = qelt_test::run_to_end(ctx, client.fetch(std::move(request)));
    return reply ? reply->status : 0u;
}

bool completion_answered(boost::asio::io_context& ctx, std::uint16_t port) {
    return call(ctx, "POST", port, "/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})") == 200;
}

void BM_ServingTimesVsEngineStart(benchmark::State& state) {
    qelt_test::TempDir dir;
    const fs::path root = dir.path();
    write_llm_root(root);
    const std::uint16_t port = qelt_test::free_loopback_port();
    ::setenv("QELT_LLM_BACKEND_PORT", std::to_string(port).c_str(), 1);
    ::setenv("QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port()).c_str(), 1);
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool(2);
    const fs::path bare = qelt_test::fake_engine::install(root / "bare", "llama-swap");

    std::vector<qelt_core::desired::Pipeline> pipelines = llm_pipelines();
    qelt_core::engines::ServedPipelines served(pipelines.begin(), pipelines.end());

    for (auto _ : state) {
        double anchor = 1e9, deploy = 1e9, recovery = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            // The program's own start, until its health endpoint answers.
            {
                qelt_core::system::ProcessSpec spec;
                spec.program = bare.string();
                spec.args = {"--listen", "127.0.0.1:" + std::to_string(port)};
                spec.stdout_to = qelt_core::system::Redirect::null();
                spec.stderr_to = qelt_core::system::Redirect::null();
                const auto start = Clock::now();
                auto child = qelt_core::system::Process::spawn(spec);
                if (!child) {
                    state.SkipWithError("the fake engine did not start");
                    return;
                }
                while (call(ctx, "GET", port, "/health") != 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                anchor = std::min(anchor, seconds_since(start));
                child->kill_and_reap();
            }
            qelt_core::engines::LanguageModelEngine engine(pool.get_executor(), InstallFake{});
            auto serving_again = [&] {
                if (!qelt_test::run_until(ctx, [&] { return engine.is_healthy(); }, std::chrono::seconds(30))) return false;
                return completion_answered(ctx, port);
            };
            {
                const auto start = Clock::now();
                auto applied = qelt_test::run_to_end(ctx, engine.apply(served, root, http::Client(ctx.get_executor())));
                if (!applied || !serving_again()) {
                    state.SkipWithError("the deploy did not serve");
                    return;
                }
                deploy = std::min(deploy, seconds_since(start));
            }
            {
                const int pid = *engine.sidecar_pid();
                const auto start = Clock::now();
                ::kill(pid, SIGKILL);
                // What the supervisor does on the exit it finds: apply again.
                if (!qelt_test::run_until(ctx, [&] { return !engine.is_running(); }, std::chrono::seconds(30))) {
                    state.SkipWithError("the kill was not seen");
                    return;
                }
                auto applied = qelt_test::run_to_end(ctx, engine.apply(served, root, http::Client(ctx.get_executor())));
                if (!applied || !serving_again()) {
                    state.SkipWithError("the engine did not serve again");
                    return;
                }
                recovery = std::min(recovery, seconds_since(start));
            }
            qelt_test::run_to_end(ctx, engine.stop());
        }
        state.SetIterationTime(deploy);
        state.counters["engine_start_s"] = anchor;
        state.counters["deploy_to_completion_s"] = deploy;
        state.counters["crash_to_serving_s"] = recovery;
        state.counters["deploy_ratio"] = deploy / anchor;
        state.counters["recovery_ratio"] = recovery / anchor;
    }
    pool.join();
}

}  // namespace

BENCHMARK(BM_ServingTimesVsEngineStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
