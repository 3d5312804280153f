/*
 * Gives engine tests a temporary root, fake build downloads and a blocking way to run an engine's
 * asynchronous apply. SetUp resets detection and cache state and sets the ports in the environment
 * before the test body runs. During an apply, the fetcher notes the build in a FetchLog shared
 * with the test, then installs a fake program or fails on request. An engine built on pool has to
 * be stopped before TearDown joins that pool.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "desired/records.hpp"
#include "engines/build_fetch.hpp"
#include "engines/engine.hpp"
#include "engines/gguf.hpp"
#include "engines/gpu.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_engine_program.hpp"
#include "support/free_port.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"
#include "transport/http/client.hpp"

namespace engines_test {

namespace fs = std::filesystem;

// What the test fetcher installs for each engine build: the fake program under the name of
// the build's executable.
struct FetchLog {
    // In the order asked for; a build that then fails is listed too.
    std::vector<std::string> builds;
    std::vector<std::string> failing;  // builds whose fetch fails
};

inline qelt_core::engines::BuildFetcher fake_build_fetcher(std::shared_ptr<FetchLog> log) {
    // The coroutine reads log through this object, so the callable has to live until the fetch has
    // ended.
    struct Fetch {
        std::shared_ptr<FetchLog> log;
        boost::asio::awaitable<qelt_core::Status> operator()(qelt_core::transport::http::Client, std::string build,
                                                             fs::path dest) const {
            log->builds.push_back(build);
            for (const auto& f : log->failing) {
                if (f == build) co_return qelt_core::fail(qelt_core::CoreError::artifact_store("no build " + build));
            }
            // Any name other than the two llama builds gets whisper-server, so an unexpected build
            // shows only in the log.
            const std::string program = build == "llama-cpp"    ? "llama-server"
                                        : build == "llama-swap" ? "llama-swap"
                                                                : "whisper-server";
            qelt_test::fake_engine::install(dest, program);
            co_return qelt_core::Status{};
        }
    };
    return Fetch{std::move(log)};
}

class EngineFixture : public ::testing::Test {
protected:
    // Members of a derived fixture are constructed before this runs, so an engine held there can
    // see these variables only when it reads them later.
    void SetUp() override {
        qelt_core::engines::detail::clear_gguf_cache();
        qelt_core::engines::detail::reset_gpu_detection();
        fs::create_directories(records);
        fs::create_directories(root / "models");
        fs::create_directories(root / "logs");
        // The base port is a constant because tests compare a whole command line that holds
        // "--port 8200".
        env.set("QELT_FAKE_ENGINE_DIR", records.string())
            .set("QELT_LLM_BACKEND_PORT", std::to_string(qelt_test::free_loopback_port()))
            .set("QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port()))
            .set("QELT_LLAMA_SERVER_BASE_PORT", "8200")
            .set("QELT_STT_BACKEND_PORT", std::to_string(qelt_test::free_loopback_port()));
    }
    void TearDown() override { pool.join(); }

    // trained becomes the context length in the header; the start test expects it back as
    // --ctx-size 4096.
    void add_model(const std::string& name, std::uint32_t trained = 4096) {
        qelt_test::GgufBuilder().model("llama", 4, 4, 4, 64, trained).write(root / "models" / name);
    }

    static qelt_core::desired::Pipeline llm(std::string id, std::string alias, std::string file,
                                          qelt_core::desired::LlmEngine engine = {}) {
        return qelt_core::desired::LanguageModel{std::move(id), std::move(file), engine,
                                               qelt_core::desired::Serving{std::move(alias), {}}};
    }

    static qelt_core::engines::ServedPipelines refs(const std::vector<qelt_core::desired::Pipeline>& list) {
        qelt_core::engines::ServedPipelines out;
        for (const auto& p : list) out.emplace_back(p);
        return out;
    }

    // Runs ctx until the apply has ended, so the caller gets its Status directly.
    qelt_core::Status apply(qelt_core::engines::Engine& engine, const std::vector<qelt_core::desired::Pipeline>& list) {
        return qelt_test::run_to_end(ctx, engine.apply(refs(list), root, qelt_core::transport::http::Client(ctx.get_executor())));
    }

    // Declared first because root and records are derived from it, and so destroyed after them.
    qelt_test::TempDir dir;
    fs::path root = dir.path() / "root";
    fs::path records = dir.path() / "records";
    qelt_test::EnvGuard env;
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<FetchLog> fetches = std::make_shared<FetchLog>();
};

}  // namespace engines_test
