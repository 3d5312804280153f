#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"

// scripts/run as the README uses it (`scripts/run status --json | jq .`): the build's progress
// must stay off standard output. The scripts run in a copy of the checkout whose build tools
// are stand-ins that print like the real ones, so the test builds nothing.
namespace {

namespace fs = std::filesystem;

void write_tool(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

TEST(Scripts, RunPrintsOnlyTheProgramsOutputOnStandardOutput) {
    qelt_test::SandboxHome home;
    qelt_test::TempDir checkout;
    const fs::path repo = checkout.path();
    fs::create_directories(repo / "scripts");
    for (const char* script : {"run", "build", "install-deps"})
        fs::copy_file(fs::path(QELT_REPO_DIR) / "scripts" / script, repo / "scripts" / script);
    fs::create_directories(repo / "build/release");
    fs::create_symlink(QELT_EXECUTABLE, repo / "build/release/quorvane");
    fs::create_directories(repo / "tests/openai_client/node_modules/openai");
    fs::create_directories(repo / "bin");
    write_tool(repo / "bin/cmake", "echo '-- Configuring done'\necho '[1/2] Building CXX object a.o'\n");
    write_tool(repo / "bin/dpkg-query", "printf 'install ok installed'\n");

    qelt_core::system::ProcessSpec spec;
    spec.program = (repo / "scripts/run").string();
    spec.args = {"--version"};
    spec.env = {{"PATH", (repo / "bin").string() + ":/usr/bin:/bin"}, {"QELT_ROOT", (home.base() / "root").string()}};
    const auto ran = qelt_core::system::run_captured(spec, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_TRUE(ran->status.success());
    EXPECT_EQ(ran->output, "quorvane 2.0.0\n");
}

}  // namespace
