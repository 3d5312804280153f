// The engines' hot paths against outside tools doing comparable work, in one run:
//   - reading the GGUF header of a generated file with a large metadata block (30,000 keys, a
//     150,000-token vocabulary, a long token-type array), cache cleared each time, against
//     `cat FILE > /dev/null` of the same bytes;
//   - the language-model engine's apply when nothing changed (llama-swap running, same
//     configuration: no write, no signal), against `cmp CONFIG CONFIG`.
// Each side runs several times and the fastest run counts; the counters hold both times and
// their ratio (ours / anchor).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engines/gguf.hpp"
#include "engines/llm.hpp"
#include "foundation/paths.hpp"
#include "support/fake_engine_program.hpp"
#include "support/free_port.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename Fn>
double best_of(Fn fn) {
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        fn();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

void BM_GgufHeaderVsCat(benchmark::State& state) {
    qelt_test::TempDir dir;
    const fs::path file = dir.path() / "big.gguf";
    qelt_test::GgufBuilder b;
    for (int i = 0; i < 30000; ++i) b.u32("x.extra." + std::to_string(i), static_cast<std::uint32_t>(i));
    std::vector<std::string> vocab;
    for (int i = 0; i < 150000; ++i) vocab.push_back("tok" + std::to_string(i));
    b.strings("tokenizer.ggml.tokens", vocab);
    b.ints("tokenizer.ggml.token_type", qelt_test::GgufBuilder::I32, std::vector<std::uint64_t>(150000, 1));
    b.model("x", 32, 32, 8, 128, 8192);
    b.write(file);
    const std::string cat = "cat '" + file.string() + "' > /dev/null";
    for (auto _ : state) {
        const double ours = best_of([&] {
            qelt_core::engines::detail::clear_gguf_cache();
            benchmark::DoNotOptimize(qelt_core::engines::gguf_read_header(file));
        });
        const double anchor = best_of([&] { benchmark::DoNotOptimize(std::system(cat.c_str())); });
        state.SetIterationTime(ours);
        state.counters["bytes"] = static_cast<double>(fs::file_size(file));
        state.counters["ours_s"] = ours;
        state.counters["cat_s"] = anchor;
        state.counters["ratio"] = ours / anchor;
    }
}

struct NoFetch {
    boost::asio::awaitable<qelt_core::Status> operator()(qelt_core::transport::http::Client, std::string build,
                                                         fs::path dest) const {
        qelt_test::fake_engine::install(dest, build == "llama-cpp" ? "llama-server" : "llama-swap");
        co_return qelt_core::Status{};
    }
};

void BM_LlmApplyNoOpVsCmp(benchmark::State& state) {
    qelt_test::TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "models");
    fs::create_directories(root / "logs");
    qelt_test::GgufBuilder().model("x", 32, 32, 8, 128, 8192).write(root / "models/m.gguf");
    ::setenv("QELT_LLM_BACKEND_PORT", std::to_string(qelt_test::free_loopback_port()).c_str(), 1);
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool(2);
    qelt_core::engines::LanguageModelEngine engine(pool.get_executor(), NoFetch{});
    std::vector<qelt_core::desired::Pipeline> pipelines = {qelt_core::desired::Pipeline{qelt_core::desired::LanguageModel{
        "p1", "m.gguf", {}, qelt_core::desired::Serving{"m", {}}}}};
    qelt_core::engines::ServedPipelines served(pipelines.begin(), pipelines.end());
    auto apply_once = [&] {
        bool ok = false;
        boost::asio::co_spawn(ctx, engine.apply(served, root, qelt_core::transport::http::Client(ctx.get_executor())),
                              [&](std::exception_ptr e, qelt_core::Status s) {
                                  ok = !e && s.has_value();
                                  if (!ok && !e) std::fprintf(stderr, "apply: %s\n", s.error().text().c_str());
                              });
        ctx.restart();
        ctx.run();
        return ok;
    };
    if (!apply_once()) {
        state.SkipWithError("the first apply failed");
        return;
    }
    const std::string cmp = "cmp '" + qelt_core::swap_config_path(root).string() + "' '" +
                            qelt_core::swap_config_path(root).string() + "'";
    for (auto _ : state) {
        const double ours = best_of([&] { benchmark::DoNotOptimize(apply_once()); });
        const double anchor = best_of([&] { benchmark::DoNotOptimize(std::system(cmp.c_str())); });
        state.SetIterationTime(ours);
        state.counters["ours_s"] = ours;
        state.counters["cmp_s"] = anchor;
        state.counters["ratio"] = ours / anchor;
    }
    boost::asio::co_spawn(ctx, engine.stop(), boost::asio::detached);
    ctx.restart();
    ctx.run();
    pool.join();
}

}  // namespace

BENCHMARK(BM_GgufHeaderVsCat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlmApplyNoOpVsCmp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
