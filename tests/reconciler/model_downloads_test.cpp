/*
 * Checks the bookkeeping around model downloads without transferring anything: which download is
 * current for a pipeline, which interrupted ones restart, and what progress is logged. The fixture
 * keeps the receiving end of the job channel, so a resume shows itself in the jobs left there, in
 * the hold-back it returns and in the marker file with the Unix times of earlier resumes. SetUp
 * puts the fake wall clock at 400, and marker times are to be read against that.
 */
#include "reconciler/model_downloads.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "support/archive_builder.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/reconciler_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qelt_core::reconciler;
using namespace qelt_core::desired;
using reconciler_test::await_for;

TEST(DownloadRegistry, NewDownloadCancelsTheOldOneWhoseEndIsThenIgnored) {
    DownloadRegistry downloads;
    DownloadJob first = downloads.start("p", "m.gguf", std::string("c1"), nullptr);
    EXPECT_TRUE(downloads.is_running("p"));
    EXPECT_TRUE(downloads.is_current("p", first.download_id));
    DownloadJob second = downloads.start("p", "m.gguf", std::string("c2"), nullptr);
    EXPECT_TRUE(first.cancel.cancelled());
    EXPECT_FALSE(second.cancel.cancelled());
    EXPECT_NE(first.download_id, second.download_id);
    EXPECT_FALSE(downloads.is_current("p", first.download_id));
    // An end carrying a replaced id returns false and leaves the entry alone; otherwise the late
    // end of the first download would unregister the second.
    EXPECT_FALSE(downloads.finish("p", first.download_id));
    EXPECT_TRUE(downloads.is_running("p"));
    EXPECT_TRUE(downloads.finish("p", second.download_id));
    EXPECT_FALSE(downloads.is_running("p"));

    DownloadJob third = downloads.start("q", "n.gguf", std::nullopt, nullptr);
    EXPECT_TRUE(downloads.cancel("q"));
    EXPECT_TRUE(third.cancel.cancelled());
    EXPECT_FALSE(downloads.cancel("q"));
    EXPECT_EQ(downloads.size(), 0u);
}

TEST(ResumeMarker, ParsingAndRecentTimes) {
    // Blanks and a carriage return around a number are trimmed; text, empty lines, a negative
    // number and one too large for 64 bits are skipped without spoiling the rest.
    EXPECT_EQ(parse_resume_marker("100\n200\r\n abc\n 300 \n\n99999999999999999999999\n-5"),
              (std::vector<std::uint64_t>{100, 200, 300}));
    EXPECT_EQ(parse_resume_marker(""), std::vector<std::uint64_t>{});
    EXPECT_EQ(write_resume_marker({200, 300, 700}), "200\n300\n700");
    // Seen from 700, the entry 100 is 600 s old and drops out, while 101 at 599 s still counts;
    // 5000 lies in the future and is dropped too.
    EXPECT_EQ(recent_resumes({100, 200, 300, 5000}, 700), (std::vector<std::uint64_t>{200, 300}));
    EXPECT_EQ(recent_resumes({101}, 700), (std::vector<std::uint64_t>{101}));
}

class ResumeTest : public ::testing::Test {
protected:
    qelt_test::SandboxHome home;
    qelt_core::Root root = home.data_root();
    asio::io_context ctx;
    qelt_test::FakeClock clock;
    std::optional<ReconcilerHandle> handle;
    std::optional<ReconcilerEnds> ends;
    DownloadRegistry downloads;
    DesiredState desired;
    fs::path marker = root / "state" / "downloads-resumed";

    void SetUp() override {
        auto [h, e] = make_reconciler_channels(ctx.get_executor());
        handle.emplace(std::move(h));
        ends.emplace(std::move(e));
        desired.pipelines.push_back({LanguageModel{"a", "a.gguf", {}, std::nullopt}, false, false});
        desired.pipelines.push_back({ImageClassifier{"b", "b.tflite"}, false, false});
        desired.pipelines.push_back({LanguageModel{"done", "d.gguf", {}, std::nullopt}, true, false});
        desired.pipelines.push_back({LanguageModel{"bad", "../x", {}, std::nullopt}, false, false});
        at(400);
    }

    void at(std::uint64_t unix_seconds) {
        clock.set_wall(qelt_core::Clock::WallTime(std::chrono::seconds(unix_seconds)));
    }

    // Runs one resume to its end on ctx. An empty result means nothing was held back; a call that
    // did not finish also returns empty, but fails the test first.
    std::optional<ResumeHoldBack> resume(bool crash_guard, bool has_session = true, bool device_unknown = false) {
        ResumeContext context{desired, downloads, handle->jobs, nullptr, has_session, device_unknown, root, clock};
        auto out = await_for(ctx, resume_interrupted_downloads(context, crash_guard));
        EXPECT_TRUE(out.has_value());
        return out ? *out : std::nullopt;
    }

    std::vector<std::string> queued_downloads() {
        std::vector<std::string> ids;
        // Takes jobs out until none is ready, without waiting, so a second call sees only what
        // came later. A job that is not a download makes std::get throw.
        while (ends->jobs->try_receive([&](boost::system::error_code, ReconcileJob job) {
            ids.push_back(std::get<job::Download>(job).download.pipeline_id);
        })) {
        }
        return ids;
    }
};

TEST_F(ResumeTest, InterruptedDownloadsAreThoseNotInstalledWithSafeNames) {
    EXPECT_EQ(interrupted_downloads(desired, downloads),
              (std::vector<std::pair<std::string, std::string>>{{"a", "a.gguf"}, {"b", "b.tflite"}}));
    downloads.start("a", "a.gguf", std::nullopt, nullptr);
    EXPECT_EQ(interrupted_downloads(desired, downloads),
              (std::vector<std::pair<std::string, std::string>>{{"b", "b.tflite"}}));
}

TEST_F(ResumeTest, RepeatedCrashesHoldTheResumeBackUntilTheOldestAges) {
    qelt_test::write_bytes(marker, "100\n200\n300");
    qelt_test::LogCapture logs;
    // Three entries lie within the last 600 s, which is enough to hold back. The oldest, 100,
    // leaves that window at 100 + 600 = 700, which is 300 s after 400.
    auto held = resume(true);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->unix_deadline, 700u);
    EXPECT_EQ(held->deadline, clock.now() + std::chrono::seconds(300));
    const auto lines = logs.with_message("interrupted downloads held back after repeated crashes; restarting them later",
                                         kModelDownloadsTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("count"), "2");
    EXPECT_EQ(lines[0].field("wait_secs"), "300");
    EXPECT_TRUE(queued_downloads().empty());
    // Holding back adds no entry: one for 400 would leave three recent ones at 700 and hold the
    // downloads back again.
    EXPECT_EQ(qelt_test::read_bytes(marker), "100\n200\n300");

    // At the deadline only two resumes are recent: the downloads start and the marker moves on.
    at(700);
    EXPECT_FALSE(resume(true));
    EXPECT_EQ(queued_downloads(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(qelt_test::read_bytes(marker), "200\n300\n700");
    EXPECT_EQ(logs.with_message("restarting interrupted download: a.gguf", kModelDownloadsTarget).size(), 1u);
}

TEST_F(ResumeTest, UnreadableAndFutureLinesAreDropped) {
    qelt_test::write_bytes(marker, "abc\n5000\n350");
    EXPECT_FALSE(resume(true));
    EXPECT_EQ(queued_downloads().size(), 2u);
    // 5000 is later than the clock's 400 and abc is no number, so only 350 counts, and the resume
    // itself adds 400.
    EXPECT_EQ(qelt_test::read_bytes(marker), "350\n400");
}

TEST_F(ResumeTest, CleanStartResumesWhateverTheMarkerHoldsAndLeavesIt) {
    qelt_test::write_bytes(marker, "350\n360\n370\n380");
    // Four recent entries would hold back a guarded start; with the guard off they are not
    // consulted and no entry is added.
    EXPECT_FALSE(resume(false));
    EXPECT_EQ(queued_downloads().size(), 2u);
    EXPECT_EQ(qelt_test::read_bytes(marker), "350\n360\n370\n380");
}

TEST_F(ResumeTest, NothingStartsWithoutASessionOrForAnUnknownDevice) {
    EXPECT_FALSE(resume(true, false));
    EXPECT_FALSE(resume(true, true, true));
    EXPECT_TRUE(queued_downloads().empty());
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ResumeTest, RegisteredDownloadIsNotStartedTwice) {
    DownloadJob running = downloads.start("b", "b.tflite", std::nullopt, nullptr);
    EXPECT_FALSE(resume(false));
    EXPECT_EQ(queued_downloads(), std::vector<std::string>{"a"});
    // Calling start() for the same pipeline would have cancelled this token, so the registered
    // download was skipped rather than replaced.
    EXPECT_FALSE(running.cancel.cancelled());
}

TEST(DownloadProgressLine, OffATerminalOnlyQuarterStepsAreLogged) {
    if (::isatty(STDOUT_FILENO) == 1) GTEST_SKIP() << "standard output is a terminal";
    qelt_test::LogCapture logs;
    ProgressLine line;
    // 10, 37 and 80 fall in a quarter already logged by 0, 25 and 75, so they add no line.
    for (std::uint8_t pct : {0, 10, 25, 37, 50, 75, 80, 100}) print_download_progress(line, "m.gguf", pct);
    std::vector<std::string> messages;
    for (const auto& e : logs.events()) messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"downloading m.gguf: 0%", "downloading m.gguf: 25%",
                                                  "downloading m.gguf: 50%", "downloading m.gguf: 75%",
                                                  "downloading m.gguf: 100%"}));
    EXPECT_FALSE(finish_progress_line(line));
}

}  // namespace
