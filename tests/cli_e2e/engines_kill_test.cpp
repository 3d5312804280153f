#include <signal.h>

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
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_engine_program.hpp"
#include "support/fake_nvidia_smi.hpp"
#include "support/fake_store.hpp"
#include "support/fake_zenoh_router.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"

// The agent killed outright while it runs two engines and its GPU utilisation reader: the
// engines and the reader go with it, and the next start serves again on the same ports.
namespace {

namespace fs = std::filesystem;
namespace fake = qelt_test::fake_engine;
using namespace std::chrono_literals;

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

TEST(EnginesKill, KilledAgentLeavesNoEngineAndTheNextStartServesAgain) {
    qelt_test::SandboxHome home;
    qelt_test::FakeZenohRouter router;
    qelt_test::FakeControlPlane plane;
    qelt_test::FakeStore store;
    const fs::path root = home.data_root();
    const fs::path records = home.base() / "records";
    fs::create_directories(records);

    const std::string program = file_text(fake::program());
    qelt_test::StoreIndex index;
    for (const auto& [build, executable] : {std::pair{"llama-cpp", "llama-server"}, std::pair{"llama-swap", "llama-swap"},
                                            std::pair{"whisper-cpp", "whisper-server"}}) {
        index.set_default("engines", build, "1.0.0");
        index.add_build(store, "engines", build, "1.0.0", "linux-x64", std::string("engines/") + build + ".tar.gz",
                        qelt_test::make_tar_gz({qelt_test::ArchiveEntry::file(executable, program, 0755)}));
    }
    index.publish(store);

    qelt_core::session::Session session;
    session.identity = {"dev-k", "key-k", plane.api_base(), std::string("box"), std::string("org-1")};
    session.transport = {"zenoh", {router.endpoint()}, "", ""};
    session.created_unix = 1'700'000'000;
    fs::create_directories(root / "models");
    ASSERT_TRUE(qelt_core::onboard::save_session(root, session));
    qelt_core::desired::DesiredState desired;
    desired.pipelines.push_back({qelt_core::desired::LanguageModel{"p1", "tiny.gguf", {}, qelt_core::desired::Serving{"tiny", {}}}});
    desired.pipelines.push_back(
        {qelt_core::desired::AudioTranscriber{"t1", "whisper.bin", {}, qelt_core::desired::SttServing{"listen", {}, std::nullopt}}});
    std::ofstream(root / "models/tiny.gguf") << "weights";
    std::ofstream(root / "models/whisper.bin") << "weights";
    fs::create_directories(root / "state");
    std::ofstream(root / "state/desired.json") << qelt_core::desired::write_desired_state(desired);
    plane.on("PUT", "/agent/dev-k/status", qelt_test::Reply::empty(204));
    plane.on("GET", "/agent/dev-k/available-models", qelt_test::Reply::json(R"({"models":[]})"));

    // The GPU reader's tool comes first on PATH; the engines' builds come from the store.
    qelt_test::FakeNvidiaSmi nvidia_smi;
    nvidia_smi.print_then_stay("0, 5\n");
    const char* inherited_path = std::getenv("PATH");
    const std::string path = nvidia_smi.program().parent_path().string() + ":" +
                             (inherited_path ? inherited_path : "/usr/bin:/bin");

    const std::string llm_port = std::to_string(qelt_test::free_loopback_port());
    const std::string stt_port = std::to_string(qelt_test::free_loopback_port());
    const qelt_test::EnvChanges env{{"QUORVANE_ARTIFACT_BASE", store.base_url()},
                                    {"QELT_FAKE_ENGINE_DIR", records.string()},
                                    {"PATH", path},
                                    {"QELT_LLM_BACKEND_PORT", llm_port},
                                    {"QELT_STT_BACKEND_PORT", stt_port},
                                    {"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())}};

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

}  // namespace
