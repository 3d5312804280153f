/*
 * Checks GPU load readings at three levels: single text lines given to GpuLineReader, busy files
 * in a temporary sysfs tree read by read_drm_busy_percent, and a GpuWatch that runs a fake
 * nvidia-smi as a real child process. The last test joins them through SystemSampler, which
 * reports the larger figure. In the watch tests the fake tool is prepared first, then the watch is
 * built, and the first utilisation() call launches the process. Two kinds of time are in play: the
 * age of readings and the restart delay follow FakeClock, while process output and exits happen in
 * real time and are awaited with wait_until.
 */
#include <signal.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/fake_nvidia_smi.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/gpu_watch.hpp"
#include "telemetry/system_sampler.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qelt_core;
using namespace qelt_core::telemetry;
using qelt_test::FakeClock;
using qelt_test::FakeNvidiaSmi;
using qelt_test::TempDir;
using qelt_test::wait_until;
using qelt_test::write_file;

namespace {

// One reader's history: lines[i] is fed and stored[i] is the expected result, so both vectors need
// the same length. State carries over from line to line within a case.
struct LineCase {
    const char* name;
    std::vector<std::string> lines;
    // What is stored after each line; none where the line is ignored.
    std::vector<std::optional<float>> stored;
};

class GpuLines : public testing::TestWithParam<LineCase> {};

TEST_P(GpuLines, KeepTheBusiestGpuOfTheCurrentCycle) {
    GpuLineReader reader;
    const auto& c = GetParam();
    ASSERT_EQ(c.lines.size(), c.stored.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(reader.feed(c.lines[i]), c.stored[i]) << c.lines[i];
}

// Keeps two outcomes apart: a discarded line yields no value, while a line with a good index but
// an unusable load yields a number, which is -1 when the cycle has nothing better.
constexpr std::nullopt_t kIgnored = std::nullopt;

// In two_gpus the readings 10 and 90 give 90, then index 0 comes round again and starts a new
// cycle, so 5 replaces 90 and 20 tops 5. A discarded line leaves the cycle open: after 30 and
// garbage, index 1 with 50 gives 50. Indexes must fit 32 unsigned bits, so 4294967295 is taken and
// 4294967296 is discarded.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpuLines,
    testing::Values(
        LineCase{"one_gpu_every_line_a_cycle", {"0, 37", "0, 37", "0, 12"}, {37.0F, 37.0F, 12.0F}},
        LineCase{"two_gpus", {"0, 10", "1, 90", "0, 5", "1, 20"}, {10.0F, 90.0F, 5.0F, 20.0F}},
        LineCase{"not_a_number_first_in_its_cycle", {"0, [N/A]", "1, 40"}, {-1.0F, 40.0F}},
        LineCase{"not_a_number_later_in_its_cycle", {"0, 30", "1, [N/A]"}, {30.0F, 30.0F}},
        LineCase{"no_comma_changes_nothing", {"0, 30", "garbage", "1, 50"}, {30.0F, kIgnored, 50.0F}},
        LineCase{"spaces_sign_and_fraction", {"  +1 ,  12.5  "}, {12.5F}},
        LineCase{"out_of_range_values", {"0, 100.5", "0, -1", "0, 100", "0, 0"}, {-1.0F, -1.0F, 100.0F, 0.0F}},
        LineCase{"not_finite", {"0, inf", "0, nan", "0, +-3"}, {-1.0F, -1.0F, -1.0F}},
        LineCase{"bad_indexes", {"-1, 20", "+, 20", "4294967296, 20", "0x1, 20", ", 20", "1.0, 20"},
                 {kIgnored, kIgnored, kIgnored, kIgnored, kIgnored, kIgnored}},
        LineCase{"largest_index", {"4294967295, 20"}, {20.0F}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DrmCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> busy_files;  // entry under class/drm, content
    std::optional<float> expected;
};

class DrmBusy : public testing::TestWithParam<DrmCase> {};

TEST_P(DrmBusy, BusiestCardOfTheKernelFiles) {
    TempDir sys;
    // Made even for a case with no entries, so that no_cards reads an existing empty folder and
    // differs from NoDrmFolderGivesNothing.
    fs::create_directories(sys.path() / "class/drm");
    for (const auto& [entry, text] : GetParam().busy_files)
        write_file(sys.path() / "class/drm" / entry / "device/gpu_busy_percent", text);
    EXPECT_EQ(read_drm_busy_percent(sys.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrmBusy,
    testing::Values(DrmCase{"one_card", {{"card1", "42\n"}}, 42.0F},
                    DrmCase{"out_of_range_ignored", {{"card0", "150\n"}}, std::nullopt},
                    DrmCase{"busiest_card", {{"card0", "30"}, {"card12", " 55.5 \n"}, {"card3", "x"}}, 55.5F},
                    DrmCase{"only_cards_count",
                            {{"card0-DP-1", "90"}, {"renderD128", "90"}, {"card", "90"}, {"card2", "7"}},
                            7.0F},
                    DrmCase{"no_cards", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DrmBusyTest, NoDrmFolderGivesNothing) {
    TempDir sys;
    EXPECT_EQ(read_drm_busy_percent(sys.path()), std::nullopt);
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// was not yet waited for still exists, so true means that it was also reaped. Any error other than
// ESRCH counts as still present.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The watch is declared last and so destroyed first, while the fake tool and the clock still
// exist. It is optional so that a test can script the tool before building it and can end it early
// with reset().
struct GpuWatchTest : testing::Test {
    FakeNvidiaSmi tool;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::optional<GpuWatch> watch;

    void start_watch() { watch.emplace(GpuWatch::Options{tool.program().string(), clock}); }
    // The first sample starts the tool and usually sees its first line; a loaded machine may
    // take longer than the sample waits, so the test waits for the reading itself.
    float settled_value() {
        const float first = watch->utilisation();
        // If no fresh reading arrives in time, the first value is returned, and the caller's
        // comparison then fails showing that value.
        if (!wait_until([&] { return watch->check().fresh; })) return first;
        return watch->utilisation();
    }
};

TEST_F(GpuWatchTest, OneLongRunningToolFeedsTheReadings) {
    tool.write_feed("0, 10\n1, 90\n");
    start_watch();
    EXPECT_EQ(watch->started(), 0u);  // nothing runs until a sample asks
    // Polls for 90 because the first line alone may already have been read, which makes 10 a fresh
    // but incomplete reading.
    ASSERT_TRUE(wait_until([&] { return settled_value() == 90.0F; }));
    EXPECT_EQ(tool.last_args(),
              (std::vector<std::string>{"--query-gpu=index,utilization.gpu", "--format=csv,noheader,nounits", "--loop=5"}));
    EXPECT_TRUE(watch->check().running);

    tool.write_feed("0, 5\n");  // a new cycle begins
    ASSERT_TRUE(wait_until([&] { return watch->utilisation() == 5.0F; }));
    tool.write_feed("1, 20\n");
    ASSERT_TRUE(wait_until([&] { return watch->utilisation() == 20.0F; }));
    EXPECT_EQ(watch->started(), 1u);  // fresh readings never restart the tool
}

TEST_F(GpuWatchTest, AnEndedToolKeepsItsLastReadingForFifteenSecondsAndRestartsAfterAMinute) {
    tool.write_feed("0, 37\n");
    start_watch();
    ASSERT_EQ(settled_value(), 37.0F);
    tool.end_feed();
    // The exit is noticed in real time, whatever the fake clock says, so it has to be awaited
    // before the checks that depend on it.
    ASSERT_TRUE(wait_until([&] { return watch->finished() == 1; }));
    EXPECT_FALSE(watch->check().running);

    clock->advance(14s);
    EXPECT_EQ(watch->utilisation(), 37.0F);
    clock->advance(2s);
    EXPECT_EQ(watch->utilisation(), -1.0F);  // stale, and too soon to start again
    // The clock is now 14 + 2 + 40 = 56 seconds past the first start, so no restart is due; the 4
    // seconds added below make exactly 60.
    clock->advance(40s);
    EXPECT_EQ(watch->utilisation(), -1.0F);
    EXPECT_EQ(watch->started(), 1u);

    tool.write_feed("0, 55\n");
    clock->advance(4s);  // a minute after the first start
    EXPECT_EQ(settled_value(), 55.0F);
    EXPECT_EQ(watch->started(), 2u);
    EXPECT_EQ(tool.pids().size(), 2u);
}

TEST_F(GpuWatchTest, ASilentToolIsKilledBeforeItsReplacementStarts) {
    tool.print_then_stay("0, 61\n");
    start_watch();
    ASSERT_EQ(settled_value(), 61.0F);
    const auto first = tool.pids();
    ASSERT_EQ(first.size(), 1u);

    clock->advance(61s);  // the tool still runs but has said nothing for a minute
    // The first run's reading is 61 seconds old and past its fifteen-second life, so this 61 can
    // only come from the replacement, which prints the same line.
    EXPECT_EQ(settled_value(), 61.0F);
    EXPECT_EQ(watch->started(), 2u);
    EXPECT_TRUE(process_gone(first[0]));
    EXPECT_EQ(tool.pids().size(), 2u);
}

TEST_F(GpuWatchTest, OutputThatIsNotUtf8EndsTheRunAndKeepsTheLastReading) {
    // The garbage line is skipped and 20 is stored. The bytes ff and fe never occur in UTF-8, so
    // the run stops at that line and 99 is never taken. The tool itself stays alive after
    // printing, so the end of the run has to come from the watch.
    tool.print_then_stay("garbage\n0, 20\n\xff\xfe, 90\n0, 99\n");
    start_watch();
    EXPECT_EQ(settled_value(), 20.0F);
    ASSERT_TRUE(wait_until([&] { return watch->finished() == 1; }));
    EXPECT_FALSE(watch->check().running);
    EXPECT_TRUE(process_gone(tool.pids().at(0)));  // the lingering tool is not left behind
    EXPECT_EQ(watch->utilisation(), 20.0F);
}

TEST_F(GpuWatchTest, AToolThatCannotStartIsTriedAgainAfterAMinute) {
    tool.make_unstartable();
    start_watch();
    EXPECT_EQ(watch->utilisation(), -1.0F);
    // started() counts attempts, not successes: it rises although the tool never records a pid. A
    // failed attempt also begins the one-minute wait, so 30 seconds are too few and 30 + 30 are
    // enough.
    EXPECT_EQ(watch->started(), 1u);
    EXPECT_TRUE(wait_until([&] { return watch->finished() == 1; }));
    clock->advance(30s);
    EXPECT_EQ(watch->utilisation(), -1.0F);
    EXPECT_EQ(watch->started(), 1u);
    clock->advance(30s);
    EXPECT_EQ(watch->utilisation(), -1.0F);
    EXPECT_EQ(watch->started(), 2u);
    EXPECT_TRUE(tool.pids().empty());
}

TEST_F(GpuWatchTest, TheToolEndsWithItsOwner) {
    tool.print_then_stay("0, 1\n");
    start_watch();
    ASSERT_EQ(settled_value(), 1.0F);
    const int pid = tool.pids().at(0);
    EXPECT_FALSE(process_gone(pid));
    watch.reset();
    // Checked without waiting, so destroying the watch must both kill the tool and reap it before
    // returning.
    EXPECT_TRUE(process_gone(pid));
}

TEST(SystemSamplerGpuTest, TheBusierOfTheToolAndTheKernelFiles) {
    struct Case {
        std::string tool_line;  // empty: no tool on this machine
        std::optional<std::string> drm;
        float expected;
    };
    for (const Case& c : {Case{"0, 30\n", "42\n", 42.0F}, Case{"0, 70\n", "42\n", 70.0F}, Case{"0, 70\n", {}, 70.0F},
                          Case{"", "42\n", 42.0F}, Case{"", {}, -1.0F}}) {
        SCOPED_TRACE(c.tool_line + " / " + c.drm.value_or("-"));
        TempDir dir;
        FakeNvidiaSmi tool;
        tool.print_then_stay(c.tool_line);
        if (c.drm) write_file(dir.path() / "sys/class/drm/card1/device/gpu_busy_percent", *c.drm);
        SystemSampler::Options options{dir.path() / "proc", dir.path() / "sys", std::make_shared<FakeClock>(), [] {
                                           return std::optional<std::uint64_t>();
                                       }};
        options.nvidia_smi = c.tool_line.empty() ? std::nullopt : std::optional(tool.program().string());
        SystemSampler sampler(options);
        // The tool's line arrives in real time, so an early sample may show only the kernel
        // figure, such as 42 before 70 has been read. Sampling is repeated until the expected
        // figure appears.
        EXPECT_TRUE(wait_until([&] { return sampler.sample_gpu_and_power().gpu_usage == c.expected; }));
    }
}

}  // namespace
