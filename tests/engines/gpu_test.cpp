/*
 * Checks how GPU memory is read and turned into a budget, and how helper programs are run and
 * looked up, using small shell scripts as the tools. Detection runs llama-server, parses its
 * device lines and keeps the last list in shared state, from which the budget is worked out. Tests
 * that touch that list reset it before they end, and the lookup test puts back the working
 * directory, since both belong to the whole process.
 */
#include "engines/gpu.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engines/gpu_probe.hpp"
#include "engines/tool_run.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qelt_core::engines;
using qelt_core::status::GpuView;
namespace fs = std::filesystem;

// The stream is closed before the script is run, because Linux refuses to execute a file that is
// still open for writing. Calling this again on the same path swaps the tool's behaviour.
void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

TEST(GpuTest, DeviceLines) {
    struct Case {
        std::string line;
        std::optional<GpuView> expected;
    };
    // MiB become bytes: 12288 * 1048576 = 12884901888. The "(TM)" case shows that the first
    // parenthesis need not open the memory part. A total of 0 is refused while 0 free is accepted.
    // 17592186044416 is 2^44, and 2^44 MiB is 2^64 bytes, one more than 64 bits can hold.
    const Case cases[] = {
        {"  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11000 MiB free)",
         GpuView{"Vulkan0", "NVIDIA GeForce RTX 3060", 12884901888ull, 11534336000ull}},
        {"ROCm0: AMD Radeon (TM) Graphics (4096 MiB, 4000 MiB free)",
         GpuView{"ROCm0", "AMD Radeon (TM) Graphics", 4294967296ull, 4194304000ull}},
        {"Vulkan1: X (+512 MiB, 0 MiB free)", GpuView{"Vulkan1", "X", 536870912ull, 0}},
        {"Available devices:", std::nullopt},
        {"", std::nullopt},
        {"Vulkan0: X (0 MiB, 0 MiB free)", std::nullopt},
        {"Vulkan0: X (-1 MiB, 0 MiB free)", std::nullopt},
        {"Vulkan0: X (1.5 MiB, 0 MiB free)", std::nullopt},
        {"Vulkan0: X (17592186044416 MiB, 0 MiB free)", std::nullopt},
        {"Vulkan0: X (512 MiB 0 MiB free)", std::nullopt},
        {"Vulkan0 X (512 MiB, 0 MiB free)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_device_list(c.line), c.expected) << c.line;
}

TEST(GpuTest, MemoryBudget) {
    detail::set_detected_gpus(std::vector<GpuView>{{"a", "a", 1ull << 40, 11000ull << 20}});
    // 11000 MiB free is 11534336000 bytes; less 1 GiB (1073741824) that leaves 10460594176. The
    // total of 1 TiB plays no part.
    EXPECT_EQ(gpu_memory_budget(), 10460594176ull);
    detail::set_detected_gpus(std::vector<GpuView>{{"a", "a", 1ull << 40, 11000ull << 20}, {"b", "b", 1ull << 30, 512ull << 20}});
    // The second card has 512 MiB free, less than the 1 GiB held back, and changes nothing.
    EXPECT_EQ(gpu_memory_budget(), 10460594176ull);
    detail::set_detected_gpus(std::vector<GpuView>{});
    // An empty list and a detection that never ran both give no budget, not a budget of zero.
    EXPECT_FALSE(gpu_memory_budget());
    detail::reset_gpu_detection();
    EXPECT_FALSE(gpu_memory_budget());
}

TEST(GpuTest, DetectionRunsListDevicesKeepsTheLastListAndSpacesRuns) {
    detail::reset_gpu_detection();
    qelt_test::TempDir dir;
    const fs::path server = dir.path() / "llama-server";
    const fs::path count = dir.path() / "runs";
    // Each run leaves a line before the checks. A wrong argument or library path then ends the
    // script with an error, so a wrong call shows up below as a missing device list.
    write_script(server, "echo run >> '" + count.string() + "'\n"
                         "[ \"$1\" = --list-devices ] || exit 3\n"
                         "[ \"$LD_LIBRARY_PATH\" = '" + dir.path().string() + "' ] || exit 4\n"
                         "echo 'Available devices:'\necho '  Vulkan0: GPU (2048 MiB, 1024 MiB free)'\n");
    qelt_test::LogCapture logs;
    detect_gpus(dir.path(), std::chrono::seconds(120));
    auto gpus = detected_gpus();
    ASSERT_TRUE(gpus);
    ASSERT_EQ(gpus->size(), 1u);
    EXPECT_EQ((*gpus)[0].free_bytes, 1024ull << 20);
    auto line = logs.with_message("GPU memory", "qelt_core::engines::gpu");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field("total_mib"), "2048");

    // Within the spacing nothing runs.
    detect_gpus(dir.path(), std::chrono::seconds(120));
    std::ifstream runs(count);
    std::string all((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
    // A single line proves that the second call did not start the tool.
    EXPECT_EQ(all, "run\n");

    // A failing run keeps the previous list.
    write_script(server, "exit 1\n");
    // A spacing of zero lets the tool run again at once.
    detect_gpus(dir.path(), std::chrono::seconds(0));
    EXPECT_EQ(detected_gpus(), gpus);
    EXPECT_EQ(logs.with_message("GPU memory not read; sizing models by system memory").size(), 1u);

    // Output without devices empties it.
    write_script(server, "echo 'Available devices:'\n");
    detect_gpus(dir.path(), std::chrono::seconds(0));
    // An empty list, unlike no list, means that a run succeeded and found no device.
    EXPECT_EQ(detected_gpus(), std::vector<GpuView>{});
    EXPECT_EQ(logs.with_message("no GPU found; sizing models by system memory").size(), 1u);
    detail::reset_gpu_detection();
}

TEST(ToolRunTest, Outcomes) {
    qelt_test::TempDir dir;
    const fs::path tool = dir.path() / "tool";
    auto run = [&](const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        write_script(tool, body);
        qelt_core::system::ProcessSpec spec;
        spec.program = tool.string();
        return run_with_timeout(spec, limit);
    };
    // Output is returned as written, with or without a final newline.
    EXPECT_EQ(run("printf 'a\\nlast'\n"), "a\nlast");
    EXPECT_FALSE(run("echo out; exit 1\n"));
    // The bytes 0xFF 0xFE are not valid UTF-8, so the output is refused although the tool
    // succeeded.
    EXPECT_FALSE(run("printf '\\377\\376'\n"));
    EXPECT_EQ(run("echo err >&2; echo ok\n"), "ok\n");
    const auto started = std::chrono::steady_clock::now();
    // exec makes sleep replace the shell, so no child is left holding the output pipe when the
    // limit ends it.
    EXPECT_FALSE(run("exec sleep 30\n", std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    qelt_core::system::ProcessSpec missing;
    missing.program = (dir.path() / "absent").string();
    EXPECT_FALSE(run_with_timeout(missing, std::chrono::seconds(5)));
}

TEST(FindOnPathTest, Lookups) {
    qelt_test::TempDir dir;
    fs::create_directory(dir.path() / "bin");
    std::ofstream(dir.path() / "bin" / "plain") << "";  // not executable: still found
    fs::create_directory(dir.path() / "bin" / "dirtool");
    fs::create_symlink(dir.path() / "bin" / "plain", dir.path() / "bin" / "alias");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "bin" / "dangling");
    qelt_test::EnvGuard env;
    // The missing directory comes first, so a lookup has to pass over it and go on.
    env.set("PATH", "/nonexistent:" + (dir.path() / "bin").string());
    EXPECT_TRUE(find_on_path("plain"));
    EXPECT_TRUE(find_on_path("alias"));
    EXPECT_FALSE(find_on_path("dirtool"));
    EXPECT_FALSE(find_on_path("dangling"));
    env.unset("PATH");
    EXPECT_FALSE(find_on_path("plain"));
    const fs::path before = fs::current_path();
    fs::current_path(dir.path() / "bin");
    // An empty PATH entry means the current directory, which is why the test moves into bin first.
    env.set("PATH", "/nonexistent::");
    EXPECT_TRUE(find_on_path("plain"));
    fs::current_path(before);
}

}  // namespace
