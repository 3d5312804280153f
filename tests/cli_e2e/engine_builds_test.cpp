/*
 * Runs the agent once per case against a fake store, control plane and router, then checks which
 * engine archives it fetched. Each pass builds a fresh sandbox and publishes the same builds, so
 * the place of the fake GPU tool on PATH is what separates the cases. The agent works in the
 * background until three .artifact-source files exist. Their text names the build that was chosen,
 * and the store's request log confirms what was downloaded.
 */
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desired/records.hpp"
#include "onboard/session_file.hpp"
#include "support/archive_builder.hpp"
#include "support/engine_agent_root.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_engine_builds.hpp"
#include "support/fake_engine_program.hpp"
#include "support/fake_nvidia_smi.hpp"
#include "support/fake_store.hpp"
#include "support/fake_zenoh_router.hpp"
#include "support/file_text.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"
#include "support/wait_until.hpp"

// Which engine builds the agent fetches from a store that holds both a Vulkan and a CPU build:
// the GPU probe's order, Vulkan first when a GPU tool is on PATH, the CPU build otherwise
// and wherever the store has no Vulkan build (llama-swap has none).
namespace {

namespace fs = std::filesystem;
namespace fake = qelt_test::fake_engine;
using namespace std::chrono_literals;

TEST(EngineBuilds, TheGpuProbeChoosesBetweenTheVulkanAndTheCpuBuild) {
    // The two build names are the last segment of the expected source text: "linux-x64-vulkan"
    // gives "engines/llama-cpp/1.0.0/linux-x64-vulkan".
    struct Case {
        const char* name;
        bool gpu_tool;
        const char* llama_build;
        const char* whisper_build;
    };
    const Case cases[] = {
        {"nvidia-smi on PATH", true, "linux-x64-vulkan", "linux-x64-vulkan"},
        {"no GPU tool", false, "linux-x64", "linux-x64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes are declared before the agent, so at the end of a pass the agent is destroyed
        // first and never outlives the servers it talks to.
        qelt_test::SandboxHome home;
        qelt_test::FakeZenohRouter router;
        qelt_test::FakeControlPlane plane;
        qelt_test::FakeStore store;
        const fs::path root = home.data_root();

        // Vulkan builds are published in both cases, so the second case shows a choice of the CPU
        // build and not a lack of the other.
        qelt_test::publish_fake_engine_builds(store, true);

        ASSERT_TRUE(qelt_test::write_engine_agent(root, plane, router, "dev-b", "key-b"));

        qelt_test::FakeNvidiaSmi nvidia_smi;
        nvidia_smi.print_then_stay("0, 5\n");
        const char* inherited = std::getenv("PATH");
        // getenv returns null when PATH is unset, and a std::string must not be built from null.
        std::string path = inherited ? inherited : "/usr/bin:/bin";
        // The folder goes in front because PATH is searched from left to right, so the fake wins
        // over a real tool of the same name.
        if (c.gpu_tool) path = nvidia_smi.program().parent_path().string() + ":" + path;
        const qelt_test::EnvChanges env{{"QUORVANE_ARTIFACT_BASE", store.base_url()},
                                        {"QELT_FAKE_ENGINE_DIR", (home.base() / "records").string()},
                                        {"PATH", path},
                                        {"QELT_LOG", "info"},
                                        {"QELT_LLM_BACKEND_PORT", std::to_string(qelt_test::free_loopback_port())},
                                        {"QELT_STT_BACKEND_PORT", std::to_string(qelt_test::free_loopback_port())},
                                        {"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())}};
        fs::create_directories(home.base() / "records");

        qelt_test::Program agent({"run"}, env);
        const fs::path whisper_source = root / "engines/stt/whisper/.artifact-source";
        const fs::path llama_source = root / "engines/llm/llama/.artifact-source";
        const fs::path swap_source = root / "engines/llm/.artifact-source";
        ASSERT_TRUE(qelt_test::wait_until(
            [&] { return fs::exists(whisper_source) && fs::exists(swap_source) && fs::exists(llama_source); }, 60s))
            << agent.out() << agent.err();
        EXPECT_EQ(qelt_test::read_file(llama_source), std::string("engines/llama-cpp/1.0.0/") + c.llama_build);
        EXPECT_EQ(qelt_test::read_file(whisper_source), std::string("engines/whisper-cpp/1.0.0/") + c.whisper_build);
        // The same in both cases: a GPU changes nothing for llama-swap.
        EXPECT_EQ(qelt_test::read_file(swap_source), "engines/llama-swap/1.0.0/linux-x64");
        // Only the chosen archives were downloaded.
        const bool vulkan = c.gpu_tool;
        // A count of exactly one also rules out a repeated download, and zero rules out a try at
        // the other build first.
        EXPECT_EQ(store.requests_for("/engines/llama-cpp-vulkan.tar.gz").size(), vulkan ? 1u : 0u);
        EXPECT_EQ(store.requests_for("/engines/llama-cpp.tar.gz").size(), vulkan ? 0u : 1u);
        EXPECT_EQ(store.requests_for("/engines/whisper-cpp-vulkan.tar.gz").size(), vulkan ? 1u : 0u);
        EXPECT_EQ(store.requests_for("/engines/whisper-cpp.tar.gz").size(), vulkan ? 0u : 1u);
        agent.signal(SIGTERM);
        EXPECT_TRUE(agent.wait(30s));
    }
}

}  // namespace
