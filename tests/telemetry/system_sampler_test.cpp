/*
 * Builds a small imitation of /proc and /sys in a temporary folder, samples it with SystemSampler
 * and compares the figures with values worked out by hand. CPU load comes from the change in
 * counters between two readings, so the order of writing files, creating the sampler and sampling
 * matters. One test leaves the sources out to check the markers for unknown values, and another
 * reads the real machine.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/system_sampler.hpp"

namespace fs = std::filesystem;
using namespace qelt_core;
using qelt_core::telemetry::SystemSampler;
using qelt_test::TempDir;

namespace {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// The paths are derived from dir, so dir has to be declared before them. An empty free_disk stands
// for a disk figure that cannot be had.
struct Machine {
    TempDir dir;
    fs::path proc = dir.path() / "proc";
    fs::path sys = dir.path() / "sys";
    std::shared_ptr<qelt_test::FakeClock> clock = std::make_shared<qelt_test::FakeClock>();
    std::optional<std::uint64_t> free_disk;

    Machine() {
        // The extra 250 milliseconds show that the timestamp keeps its fraction: 1700000000.25.
        clock->set_wall(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'250)));
        cpu(1000, 500);
        // Used memory is judged by MemAvailable, not MemFree: 4194304 of 16777216 kB available
        // means 75 % in use and 4 GB of headroom. The tiny MemFree would give nearly 100 %.
        write(proc / "meminfo", "MemTotal:       16777216 kB\nMemFree:   100 kB\nMemAvailable:    4194304 kB\n");
    }
    void cpu(std::uint64_t busy, std::uint64_t idle) {
        // The first number is user time and the fourth is idle time. The cpu0 line has different
        // counters, so reading it in place of the total would change the result.
        write(proc / "stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3\n");
    }
    SystemSampler sampler() {
        // The lambda holds this and reads free_disk at sampling time, so the Machine must stay in
        // place for as long as the sampler is used.
        return SystemSampler(SystemSampler::Options{proc, sys, clock, [this] { return free_disk; }, std::nullopt});
    }
};

}  // namespace

TEST(SystemSamplerTest, FiguresFromTheKernelFiles) {
    Machine m;
    // This is 5.11498 when divided by 1024 three times, and it is reported with two decimals as
    // 5.11.
    m.free_disk = 5ULL * 1024 * 1024 * 1024 + 123456789;
    // Kernel temperatures are in thousandths of a degree. The hottest of the two zones and the
    // hwmon sensor wins: 45, 61.5 and 52 give 61.5.
    write(m.sys / "class/thermal/thermal_zone0/temp", "45000\n");
    write(m.sys / "class/thermal/thermal_zone1/temp", "61500\n");
    write(m.sys / "class/hwmon/hwmon0/temp1_input", "52000\n");
    write(m.sys / "class/drm/card0/device/gpu_busy_percent", "37\n");
    write(m.sys / "class/power_supply/AC/type", "Mains\n");
    write(m.sys / "class/power_supply/BAT0/type", "Battery\n");
    write(m.sys / "class/power_supply/BAT0/capacity", "81\n");
    write(m.sys / "class/power_supply/BAT0/status", "Discharging\n");
    // Has to come before the counters move, because the sampler takes its starting counters, 1000
    // busy and 500 idle, when it is created.
    auto sampler = m.sampler();
    m.cpu(1750, 750);  // 750 busy of 1000 since the start: 75 %

    const auto s = sampler.sample_gpu_and_power();
    EXPECT_DOUBLE_EQ(s.timestamp, 1700000000.25);
    EXPECT_FLOAT_EQ(s.cpu_usage, 75.0F);
    EXPECT_FLOAT_EQ(s.ram_usage, 75.0F);
    EXPECT_DOUBLE_EQ(s.ram_headroom_gb, 4.0);
    EXPECT_DOUBLE_EQ(s.storage_available_gb, 5.11);
    EXPECT_FLOAT_EQ(s.temperature_celsius, 61.5F);
    EXPECT_FLOAT_EQ(s.gpu_usage, 37.0F);
    EXPECT_FLOAT_EQ(s.battery_percent, 81.0F);
    EXPECT_EQ(s.power, "battery");
    EXPECT_FLOAT_EQ(s.tokens_per_second, 0.0F);
    EXPECT_DOUBLE_EQ(s.ttft_ms, -1.0);
    EXPECT_FALSE(s.serving_model);

    // Busy time stays at 1750 while idle time grows by 1000, so the load is 0 % when measured from
    // the previous sample and not from the start.
    m.cpu(1750, 1750);  // idle since the last sample
    EXPECT_FLOAT_EQ(sampler.sample_gpu_and_power().cpu_usage, 0.0F);
    write(m.sys / "class/power_supply/BAT0/status", "Charging\n");
    EXPECT_EQ(sampler.sample_gpu_and_power().power, "mains");
    // The power source follows the battery's status. The Mains supply is listed throughout, yet an
    // unknown status gives no answer at all.
    write(m.sys / "class/power_supply/BAT0/status", "Unknown\n");
    EXPECT_FALSE(sampler.sample_gpu_and_power().power);
}

TEST(SystemSamplerTest, MissingSourcesGiveTheirMarkers) {
    Machine m;
    fs::remove(m.proc / "meminfo");
    auto sampler = m.sampler();
    const auto s = sampler.sample_gpu_and_power();
    EXPECT_FLOAT_EQ(s.cpu_usage, 0.0F);  // nothing has happened since the start
    // Unreadable memory is reported as 0, unlike disk, temperature, GPU and battery, where -1
    // marks an unknown value.
    EXPECT_FLOAT_EQ(s.ram_usage, 0.0F);
    EXPECT_DOUBLE_EQ(s.ram_headroom_gb, 0.0);
    EXPECT_DOUBLE_EQ(s.storage_available_gb, -1.0);
    EXPECT_FLOAT_EQ(s.temperature_celsius, -1.0F);
    EXPECT_FLOAT_EQ(s.gpu_usage, -1.0F);
    EXPECT_FLOAT_EQ(s.battery_percent, -1.0F);  // a desktop without a battery
    EXPECT_FALSE(s.power);                      // says nothing of its power source
}

TEST(SystemSamplerTest, TheRealMachineGivesSaneFigures) {
    SystemSampler::Options options;
    options.nvidia_smi.reset();  // no outside tool in a test
    SystemSampler sampler(options);
    const auto s = sampler.sample_gpu_and_power();
    // The host's real values are not known in advance, so only their ranges are checked.
    EXPECT_GE(s.cpu_usage, 0.0F);
    EXPECT_LE(s.cpu_usage, 100.0F);
    EXPECT_GT(s.ram_usage, 0.0F);
    EXPECT_GT(s.timestamp, 1.6e9);
}
