#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"

// The HTTP stack (libcurl and the forty libraries under it), libarchive and OpenSSL are opened
// on first use: an agent waiting for its set-up and the commands that only talk to the agent
// must not map them.
namespace {

using namespace std::chrono_literals;
using qelt_test::Program;
using qelt_test::run_program;

const std::vector<std::string> kOpenedOnUse = {"libcurl", "libarchive", "libgnutls", "libxml2", "libssl", "libcrypto"};
// The headless program carries the C++ runtime and fmt inside (the sanitizer build links
// the shared runtime its interceptors expect): a short command binds no C++ library.
#if defined(__SANITIZE_ADDRESS__)
const std::vector<std::string> kBuiltIn = {};
#else
const std::vector<std::string> kBuiltIn = {"libstdc++", "libfmt", "libspdlog"};
#endif

std::string maps_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Footprint, AnAgentWaitingForSetUpAndTheClientsThatAskItMapNoHttpOrArchiveLibrary) {
    qelt_test::SandboxHome home;
    const qelt_test::EnvChanges env{{"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())},
                                    {"QELT_API_BASE", qelt_test::refused_url("/api/v1")}};
    Program agent({"run"}, env);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (run_program({"status"}, env).out.find("(NeedsSetup)") == std::string::npos) {
        ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent never answered Status";
        std::this_thread::sleep_for(50ms);
    }
    const std::string agent_maps = maps_of(agent.pid());
    ASSERT_NE(agent_maps.find("libc.so"), std::string::npos) << "no memory map to read";
    for (const auto& library : kOpenedOnUse) EXPECT_EQ(agent_maps.find(library), std::string::npos) << library;

    // A short-lived client is seen through the loader's own account of the files it opens.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--version"}, {"status"}, {"status", "--json"}}) {
        qelt_test::EnvChanges traced = env;
        traced["LD_DEBUG"] = "files";
        const auto run = run_program(command, traced);
        EXPECT_EQ(run.status, 0) << command.front() << ": " << run.err;
        if (run.err.find("file=") == std::string::npos) GTEST_SKIP() << "this C library's loader does not trace (LD_DEBUG)";
        for (const auto& library : kOpenedOnUse)
            EXPECT_EQ(run.err.find(library), std::string::npos) << command.front() << " opened " << library;
        for (const auto& library : kBuiltIn)
            EXPECT_EQ(run.err.find(library), std::string::npos) << command.front() << " loaded " << library;
    }
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.wait(30s)) << agent.err();
}

}  // namespace
