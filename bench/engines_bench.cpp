// The engines' hot paths against plain in-process reads of the same bytes, in one run:
//   - reading the GGUF header of a generated file with a large metadata block (30,000 keys, a
//     150,000-token vocabulary, a long token-type array), cache cleared each time, against
//     reading the whole file into memory with one fread;
//   - the language-model engine's apply when nothing changed (llama-swap running, same
//     configuration: no write, no signal), against reading the configuration twice and
//     comparing the copies, which is what `cmp` does without a process start.
// Starting a shell for an outside tool would cost more than the work itself (2.6 ms against
// 0.45 ms for a 3.5 MB read), so the anchors stay in the process. Each side runs several times
// and the fastest run counts; the counters hold both times and their ratio (ours / anchor).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "llm_root.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The whole file in memory, as a reader that knows nothing of its format takes it.
std::vector<char> read_all(const fs::path& path) {
    std::vector<char> bytes(fs::file_size(path));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    return bytes;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    const auto left = read_all(a);
    const auto right = read_all(b);
    return left.size() == right.size() && std::memcmp(left.data(), right.data(), left.size()) == 0;
}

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

void BM_GgufHeaderVsRead(benchmark::State& state) {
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
    for (auto _ : state) {
        const double ours = best_of([&] {
            qelt_core::engines::detail::clear_gguf_cache();
            benchmark::DoNotOptimize(qelt_core::engines::gguf_read_header(file));
        });
        const double anchor = best_of([&] { benchmark::DoNotOptimize(read_all(file)); });
        state.SetIterationTime(ours);
        state.counters["bytes"] = static_cast<double>(fs::file_size(file));
        state.counters["ours_s"] = ours;
        state.counters["read_s"] = anchor;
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

void BM_LlmApplyNoOpVsCompare(benchmark::State& state) {
    qelt_test::TempDir dir;
    const fs::path root = dir.path();
    write_llm_root(root);
    ::setenv("QELT_LLM_BACKEND_PORT", std::to_string(qelt_test::free_loopback_port()).c_str(), 1);
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool(2);
    qelt_core::engines::LanguageModelEngine engine(pool.get_executor(), NoFetch{});
    std::vector<qelt_core::desired::Pipeline> pipelines = llm_pipelines();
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
    const fs::path config = qelt_core::swap_config_path(root);
    for (auto _ : state) {
        const double ours = best_of([&] { benchmark::DoNotOptimize(apply_once()); });
        const double anchor = best_of([&] { benchmark::DoNotOptimize(same_bytes(config, config)); });
        state.SetIterationTime(ours);
        state.counters["ours_s"] = ours;
        state.counters["compare_s"] = anchor;
        state.counters["ratio"] = ours / anchor;
    }
    boost::asio::co_spawn(ctx, engine.stop(), boost::asio::detached);
    ctx.restart();
    ctx.run();
    pool.join();
}

}  // namespace

BENCHMARK(BM_GgufHeaderVsRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlmApplyNoOpVsCompare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
