/*
 * Runs the log trimming on real temporary folders and checks sizes, surviving files and the
 * returned total. Two rules are covered: a current log over its own threshold is cut to its tail
 * behind a marker line, and a folder over its limit first loses rotated logs, oldest first, and
 * then has current logs cut, largest first. Tests that compare content use numbered text lines,
 * while tests that only need size and age use sparse files.
 */
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/temp_dir.hpp"
#include "telemetry/log_trim.hpp"
#include "support/file_text.hpp"

namespace fs = std::filesystem;
using namespace qelt_core::telemetry;
using qelt_test::TempDir;

namespace {

// Numbered lines of 100 bytes each, cut to exactly `size` bytes.
void write_lines(const fs::path& p, std::uint64_t size) {
    std::string text;
    // The loop can overshoot by up to 99 bytes before the final cut. For a size of 250 it builds
    // three lines, 300 bytes, and the last is cut to 50 bytes without a newline.
    text.reserve(size + 100);
    for (std::uint64_t i = 0; text.size() < size; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        // 99 characters plus the newline added below make 100 bytes, the figure that the bounds on
        // the kept tail rely on.
        line.resize(99, 'x');
        text += line + '\n';
    }
    text.resize(size);
    std::ofstream(p, std::ios::binary) << text;
}

// A file of that size without data on disk, so that folders of 100+ MiB cost nothing.
void write_sparse(const fs::path& p, std::uint64_t size, int age_seconds) {
    // truncate() does not create files, so an empty one has to exist before it is extended.
    std::ofstream(p, std::ios::binary).close();
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    // Set last, because changing the size also updates the modification time. The age decides
    // which rotated log is deleted first.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

constexpr std::uint64_t MiB = 1024 * 1024;

}  // namespace

TEST(LogTrim, FileAtTheThresholdIsLeftAndOneByteMoreIsCutToItsTail) {
    TempDir dir;
    write_lines(dir.path() / "agent.log", kLogTrimThreshold);
    write_lines(dir.path() / "llm.log", kLogTrimThreshold + 1);

    const auto total = trim_logs_folder(dir.path());

    EXPECT_EQ(fs::file_size(dir.path() / "agent.log"), kLogTrimThreshold);
    const std::string trimmed = qelt_test::read_file(dir.path() / "llm.log");
    const std::string marker = std::string(kTrimmedMarkerLine) + "\n";
    ASSERT_TRUE(trimmed.starts_with(marker));
    const std::string kept = trimmed.substr(marker.size());
    EXPECT_LE(kept.size(), kLogKeptTail);
    // The cut usually falls inside a line, and the partial line is dropped with it. With 100-byte
    // lines that costs at most 99 bytes of the tail.
    EXPECT_GT(kept.size(), kLogKeptTail - 100);
    EXPECT_TRUE(kept.starts_with("line ")) << kept.substr(0, 40);  // starts at a whole line
    // The kept part is exactly the original's end.
    std::string original;
    {
        // write_lines gives the same bytes for the same size, so the untrimmed content can be
        // rebuilt instead of saved beforehand.
        TempDir again;
        write_lines(again.path() / "x", kLogTrimThreshold + 1);
        original = qelt_test::read_file(again.path() / "x");
    }
    EXPECT_TRUE(original.ends_with(kept));
    EXPECT_EQ(total, kLogTrimThreshold + trimmed.size());
}

TEST(LogTrim, TrimLogFileReportsTheNewSizeAndLeavesSmallFiles) {
    TempDir dir;
    const auto small = dir.path() / "small.log";
    write_lines(small, 5000);
    // The size is passed by reference and works both ways: the caller's record goes in and the
    // size found on disk comes out, even when nothing is trimmed.
    std::uint64_t size = 1;  // the caller's stale record is corrected
    trim_log_file(small, size);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(fs::file_size(small), 5000u);

    const auto big = dir.path() / "big.log";
    write_lines(big, 3 * MiB);
    size = 3 * MiB;
    trim_log_file(big, size);
    EXPECT_EQ(size, fs::file_size(big));
    EXPECT_LT(size, kLogKeptTail + kTrimmedMarkerLine.size() + 2);

    std::uint64_t missing_size = 42;
    trim_log_file(dir.path() / "gone.log", missing_size);
    EXPECT_EQ(missing_size, 42u);  // a failed trim keeps the record
}

TEST(LogTrim, OnlyExactLogExtensionCountsAsCurrentLog) {
    TempDir dir;
    // Each file is over the threshold, so only its name can keep it from being cut. To
    // std::filesystem, ".log" is a bare name without an extension.
    for (const char* name : {"agent.log.txt", ".log", "agent.LOG", "agent.log.1"})
        write_sparse(dir.path() / name, kLogTrimThreshold + 10, 0);
    trim_logs_folder(dir.path());
    for (const char* name : {"agent.log.txt", ".log", "agent.LOG", "agent.log.1"})
        EXPECT_EQ(fs::file_size(dir.path() / name), kLogTrimThreshold + 10) << name;
}

TEST(LogTrim, OversizedFolderLosesOldestRotatedLogsFirst) {
    TempDir dir;
    // 130 MiB: three rotated logs of 20 MiB (oldest first: c, a, b) and 70 MiB of current logs.
    write_sparse(dir.path() / "c.log.1", 20 * MiB, 300);
    write_sparse(dir.path() / "a.log.1", 20 * MiB, 200);
    write_sparse(dir.path() / "b.log.1", 20 * MiB, 100);
    write_sparse(dir.path() / "agent.log", 7 * MiB, 0);  // below the per-file threshold
    for (int i = 0; i < 9; ++i) write_sparse(dir.path() / ("notes" + std::to_string(i) + ".txt"), 7 * MiB, 0);

    const auto total = trim_logs_folder(dir.path());

    EXPECT_FALSE(fs::exists(dir.path() / "c.log.1"));
    EXPECT_TRUE(fs::exists(dir.path() / "a.log.1"));
    EXPECT_TRUE(fs::exists(dir.path() / "b.log.1"));
    EXPECT_EQ(fs::file_size(dir.path() / "agent.log"), 7 * MiB);  // deleting was enough
    EXPECT_EQ(total, 110 * MiB);
}

TEST(LogTrim, CurrentLogsAreCutLargestFirstWhenRotatedOnesAreNotEnough) {
    TempDir dir;
    write_sparse(dir.path() / "old.log.1", 4 * MiB, 100);
    write_sparse(dir.path() / "llm.log", 9 * MiB, 0);
    write_sparse(dir.path() / "stt.log", 8 * MiB, 0);
    for (int i = 0; i < 14; ++i) write_sparse(dir.path() / ("data" + std::to_string(i) + ".bin"), 8 * MiB, 0);
    // 4 + 9 + 8 + 112 = 133 MiB; the rotated log gives 4, then llm.log's trim gives ~8.

    const auto total = trim_logs_folder(dir.path());

    // Deleting this file leaves 129 MiB, still too much. Cutting llm.log to its tail brings the
    // total to about 121 MiB, and the work stops there, before stt.log.
    EXPECT_FALSE(fs::exists(dir.path() / "old.log.1"));
    EXPECT_LE(fs::file_size(dir.path() / "llm.log"), kLogKeptTail + kTrimmedMarkerLine.size() + 1);
    EXPECT_EQ(fs::file_size(dir.path() / "stt.log"), 8 * MiB);  // the total was low enough by then
    EXPECT_LE(total, kLogFolderLimit);
}

// A folder that cannot be read gives a total of zero instead of an exception.
TEST(LogTrim, UnlistableFolderCountsAsEmpty) {
    TempDir dir;
    EXPECT_EQ(trim_logs_folder(dir.path() / "missing"), 0u);
}

TEST(LogTrim, SymbolicLinksAreNeitherCountedNorFollowed) {
    TempDir dir;
    TempDir outside;
    // The target is over the threshold, so following the link would cut a file outside the logs
    // folder and this size would change.
    write_lines(outside.path() / "target.log", kLogTrimThreshold + 500);
    fs::create_directory(dir.path() / "logs");
    fs::create_symlink(outside.path() / "target.log", dir.path() / "logs" / "agent.log");
    EXPECT_EQ(trim_logs_folder(dir.path() / "logs"), 0u);
    EXPECT_EQ(fs::file_size(outside.path() / "target.log"), kLogTrimThreshold + 500);
}
