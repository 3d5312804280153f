#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "desired/records.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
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

// The agent killed outright while it runs two engines and its GPU utilisation reader: the
// engines and the reader go with it, and the next start serves again on the same ports.
namespace {

namespace fs = std::filesystem;
namespace fake = qelt_test::fake_engine;
using namespace std::chrono_literals;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The pids of the last start of each role that is still alive.
std::vector<int> live(const fs::path& records, std::initializer_list<const char*> roles) {
    std::vector<int> pids;
    for (const char* role : roles) {
        for (const auto& i : fake::instances(records, role)) {
            if (fake::process_alive(i.pid)) pids.push_back(i.pid);
        }
    }
    return pids;
}

// An onboarded agent with a language model and a transcriber to serve, whose engine builds
// are the fake engine program, and the GPU reader's fake tool first on PATH.
struct EngineScene {
    qelt_test::SandboxHome home;
    qelt_test::FakeZenohRouter router;
    qelt_test::FakeControlPlane plane;
    qelt_test::FakeStore store;
    qelt_test::FakeNvidiaSmi nvidia_smi;
    fs::path root = home.data_root();
    fs::path records = home.base() / "records";
    std::string llm_port = std::to_string(qelt_test::free_loopback_port());
    std::string stt_port = std::to_string(qelt_test::free_loopback_port());
    qelt_test::EnvChanges env;

    EngineScene() {
        fs::create_directories(records);
        qelt_test::publish_fake_engine_builds(store);

        EXPECT_TRUE(qelt_test::write_engine_agent(root, plane, router, "dev-k", "key-k"));

        nvidia_smi.print_then_stay("0, 5\n");
        const char* inherited_path = std::getenv("PATH");
        const std::string path = nvidia_smi.program().parent_path().string() + ":" +
                                 (inherited_path ? inherited_path : "/usr/bin:/bin");
        env = {{"QUORVANE_ARTIFACT_BASE", store.base_url()},
               {"QELT_FAKE_ENGINE_DIR", records.string()},
               {"PATH", path},
               {"QELT_LLM_BACKEND_PORT", llm_port},
               {"QELT_STT_BACKEND_PORT", stt_port},
               {"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())}};
    }
};

TEST(EnginesKill, KilledAgentLeavesNoEngineAndTheNextStartServesAgain) {
    EngineScene scene;
    const fs::path& records = scene.records;
    const std::string& llm_port = scene.llm_port;
    const std::string& stt_port = scene.stt_port;
    const qelt_test::EnvChanges& env = scene.env;
    qelt_test::FakeNvidiaSmi& nvidia_smi = scene.nvidia_smi;

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        qelt_test::Program agent({"run"}, env);
        ASSERT_TRUE(eventually([&] {
            return live(records, {"llama-swap", "whisper-server"}).size() == 2 || !agent.running();
        })) << agent.out() << agent.err();
        ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
        // Both answer on their ports.
        EXPECT_FALSE(qelt_core::ensure_port_free(static_cast<std::uint16_t>(std::stoi(llm_port)), "test"));
        EXPECT_FALSE(qelt_core::ensure_port_free(static_cast<std::uint16_t>(std::stoi(stt_port)), "test"));
        const auto engines = live(records, {"llama-swap", "whisper-server"});
        // The first metrics tick starts the long-running GPU reader.
        ASSERT_TRUE(eventually([&] { return nvidia_smi.pids().size() == static_cast<std::size_t>(round); }))
            << agent.out() << agent.err();
        const int reader = nvidia_smi.pids().back();
        ASSERT_TRUE(fake::process_alive(reader));

        agent.signal(SIGKILL);
        ASSERT_TRUE(agent.wait(10s));
        const auto killed_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] { return live(records, {"llama-swap", "whisper-server"}).empty(); }, 2s));
        EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 2500ms);
        for (int pid : engines) EXPECT_FALSE(fake::process_alive(pid)) << pid;
        EXPECT_TRUE(eventually([&] { return !fake::process_alive(reader); }, 2s)) << "GPU reader " << reader;
        EXPECT_TRUE(qelt_core::ensure_port_free(static_cast<std::uint16_t>(std::stoi(llm_port)), "test"));
        EXPECT_TRUE(qelt_core::ensure_port_free(static_cast<std::uint16_t>(std::stoi(stt_port)), "test"));
    }
}

// The helper a sidecar started (llama-swap's llama-server) lives on in the old process group
// when the agent is killed outright; the next start ends that group before its engines run,
// and serves from a fresh one.
TEST(EnginesKill, NextStartEndsWhatAKilledRunLeftInItsEngineGroup) {
    EngineScene scene;
    scene.env["QELT_FAKE_LLAMA_SWAP_CHILD"] = "1";
    int old_group = 0;
    int helper = 0;
    {
        qelt_test::Program agent({"run"}, scene.env);
        ASSERT_TRUE(eventually([&] { return !live(scene.records, {"llama-swap"}).empty() || !agent.running(); }))
            << agent.out() << agent.err();
        const auto first = fake::instances(scene.records, "llama-swap");
        ASSERT_EQ(first.size(), 1u);
        old_group = first[0].pid;
        ASSERT_TRUE(eventually([&] {
            const auto now = fake::instances(scene.records, "llama-swap");
            for (const auto& e : now.at(0).events) {
                if (e.starts_with("child ")) helper = std::stoi(e.substr(6));
            }
            return helper != 0;
        }));
        agent.signal(SIGKILL);
        ASSERT_TRUE(agent.wait(10s));
    }
    // Ends the helper should the agent fail to, so that a failing run leaves nothing behind.
    struct EndHelper {
        int pid;
        ~EndHelper() {
            if (fake::process_alive(pid)) ::kill(pid, SIGKILL);
        }
    } end_helper{helper};
    // The sidecar died with the agent; its helper did not, and holds the old group.
    ASSERT_TRUE(eventually([&] { return !fake::process_alive(old_group); }));
    ASSERT_TRUE(fake::process_alive(helper));
    EXPECT_EQ(::getpgid(helper), old_group);

    qelt_test::Program agent({"run"}, scene.env);
    ASSERT_TRUE(eventually([&] { return fake::instances(scene.records, "llama-swap").size() == 2 || !agent.running(); }))
        << agent.out() << agent.err();
    ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
    EXPECT_TRUE(eventually([&] { return !fake::process_alive(helper); })) << helper;
    // The new llama-swap leads a group of its own and answers on the port.
    const int fresh = fake::instances(scene.records, "llama-swap").back().pid;
    EXPECT_NE(fresh, old_group);
    EXPECT_TRUE(eventually([&] {
        return !qelt_core::ensure_port_free(static_cast<std::uint16_t>(std::stoi(scene.llm_port)), "test");
    }));
    EXPECT_TRUE(fake::wait_for_event(scene.records, "llama-swap", fresh, "started"));
    EXPECT_NE(qelt_test::read_file(scene.home.data_root() / "logs/agent.log").find("ended processes an earlier run left behind"),
              std::string::npos);
}

}  // namespace
