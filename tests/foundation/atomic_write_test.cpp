/*
 * Checks that a file is replaced as a whole or left as it was, and that no temporary file stays
 * behind after success or failure. The writer fills a temporary file beside the target and renames
 * it over the target; its name carries the process id, the process start time and a counter. The
 * tests rebuild such names to provoke clashes and to play the leftovers of ended processes, which
 * remove_stale_temporaries must tell from files still in use. Umask, working directory, signal
 * handler and file-size limit belong to the whole process, so each test that changes one puts it
 * back.
 */
#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/atomic_write.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qelt_core;
using qelt_test::TempDir;

namespace {

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. If
// stat fails, the test is marked as failed and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Directory order is unspecified, so the names are sorted to make them comparable. Subdirectories
// are listed too.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the process umask for one scope and restores it on every way out, including the early
// return of a failed ASSERT.
class UmaskGuard {
public:
    // umask returns the previous mask while setting the new one, so one call does both.
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

// Builds the name the writer itself would choose for this process, for example
// status.json.1234-567.8.tmp for pid 1234, start 567 and counter 8. It has to match the writer's
// format exactly, or the planted files would never be in its way.
fs::path temporary_name(const fs::path& target, std::uint64_t counter) {
    return target.parent_path() / fmt::format("{}.{}-{}.{}.tmp", target.filename().string(), ::getpid(),
                                              detail::start_ticks_of(::getpid()).value(), counter);
}

}  // namespace

TEST(AtomicWrite, ModesFollowTheOwnerOnlyFlag) {
    TempDir tmp;
    struct Case {
        mode_t umask;
        bool owner_only;
        mode_t mode;
    };
    // Without owner_only the mode is 0666 less the umask: 022 gives 0644 and 002 gives 0664. With
    // owner_only it is exactly 0600. Under umask 0277 a plain open with 0600 would yield 0400, so
    // that case shows that the umask does not cut the mode.
    const Case cases[] = {{022, true, 0600}, {022, false, 0644}, {002, false, 0664},
                          {077, false, 0600}, {000, true, 0600}, {0277, true, 0600}};
    for (const auto& c : cases) {
        UmaskGuard mask(c.umask);
        const auto target = tmp.path() / "doc.json";
        std::ofstream(target) << "old";
        ::chmod(target.c_str(), 0666);  // the old file's mode is not kept
        ASSERT_TRUE(write_file_atomic(target, "new", {.owner_only = c.owner_only, .durable = true}));
        EXPECT_EQ(mode_of(target), c.mode) << "umask " << c.umask << " owner_only " << c.owner_only;
        EXPECT_EQ(qelt_test::read_file(target), "new");
    }
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"doc.json"});
}

TEST(AtomicWrite, CreatesMissingDirectoriesOwnerOnlyUnderAnyUmaskAndEmptyFiles) {
    TempDir tmp;
    // Under umask 0700 a plain mkdir with mode 0700 would make a directory of mode 0, which its
    // own owner could not enter. The expected 0700 means the mode does not depend on the umask.
    for (const mode_t umask : {0000, 0002, 0022, 0077, 0700}) {
        UmaskGuard mask(umask);
        // Each umask gets its own tree, so both directory levels are missing at the start of each
        // round.
        const auto top = tmp.path() / fmt::format("u{:o}", umask);
        const auto target = top / "b" / "empty";
        ASSERT_TRUE(write_file_atomic(target, "", {.durable = true})) << umask;
        EXPECT_EQ(qelt_test::read_file(target), "");
        // file_size throws if the file is missing, so this proves that an empty file was really
        // created.
        EXPECT_EQ(fs::file_size(target), 0u);
        EXPECT_EQ(mode_of(top), 0700u) << "umask " << umask;
        EXPECT_EQ(mode_of(top / "b"), 0700u) << "umask " << umask;
    }
}

TEST(AtomicWrite, BareFileNameGoesToTheWorkingDirectory) {
    TempDir tmp;
    const auto old_cwd = fs::current_path();
    // A bare name has an empty parent path, which must be taken as the current directory and not
    // as a directory to create or open.
    fs::current_path(tmp.path());
    const auto written = write_file_atomic("bare.json", "{}", {.durable = true});
    // Restored before the first ASSERT, which could otherwise leave later tests in this directory.
    fs::current_path(old_cwd);
    ASSERT_TRUE(written);
    EXPECT_EQ(qelt_test::read_file(tmp.path() / "bare.json"), "{}");
}

TEST(AtomicWrite, LeftoverTemporaryNamesAreSkipped) {
    TempDir tmp;
    const auto target = tmp.path() / "status.json";
    // This is the number the next write will try first. Asking for it does not use it up, so the
    // names planted from here on are exactly those the writer meets.
    const auto next = detail::next_temporary_counter();
    for (std::uint64_t i = 0; i < 5; ++i) std::ofstream(temporary_name(target, next + i)) << "stale";
    ASSERT_TRUE(write_file_atomic(target, "fresh", {.durable = false}));
    EXPECT_EQ(qelt_test::read_file(target), "fresh");
    // Five stale files and the target. The writer stepped over counters next to next + 4 and used
    // next + 5.
    EXPECT_EQ(names_in(tmp.path()).size(), 6u);  // the stale files stay untouched
    EXPECT_EQ(qelt_test::read_file(temporary_name(target, next)), "stale");
}

TEST(AtomicWrite, GivesUpAfterSeventeenClashes) {
    TempDir tmp;
    const auto target = tmp.path() / "status.json";
    std::ofstream(target) << "old";
    const auto next = detail::next_temporary_counter();
    // Counters next to next + 16 are taken, which are all the names one write tries. One planted
    // file fewer and the last try would succeed.
    for (std::uint64_t i = 0; i < 17; ++i) std::ofstream(temporary_name(target, next + i)) << "stale";
    const auto written = write_file_atomic(target, "new", {.durable = false});
    ASSERT_FALSE(written);
    // The 17 in this text is the errno value of EEXIST and has nothing to do with the number of
    // attempts.
    EXPECT_EQ(written.error().text(), "File exists (os error 17)");
    EXPECT_EQ(qelt_test::read_file(target), "old");
    // Seventeen planted files and the old target; the failed write added nothing.
    EXPECT_EQ(names_in(tmp.path()).size(), 18u);
    // The eighteenth name is free: the next write succeeds.
    EXPECT_TRUE(write_file_atomic(target, "new", {.durable = false}));
}

TEST(AtomicWrite, RenameFailureRemovesTheTemporaryFile) {
    TempDir tmp;
    const auto target = tmp.path() / "taken";
    fs::create_directory(target);
    std::ofstream(target / "inside") << "x";  // a non-empty directory cannot be replaced
    // save_file_atomic reports the failure as a CoreError of kind Io, which puts "io: " before the
    // system's text. The data is already in the temporary file when the rename fails, so that file
    // has to be removed on this path.
    const auto written = save_file_atomic(target, "data", {.durable = true});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::Io);
    EXPECT_EQ(written.error().text(), "io: Is a directory (os error 21)");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicWrite, ParentThatIsAFileFails) {
    TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    const auto written = write_file_atomic(tmp.path() / "file" / "doc.json", "data", {});
    ASSERT_FALSE(written);
    // Creating a directory where a plain file stands gives EEXIST. Opening a path that leads
    // through a file would give ENOTDIR instead.
    EXPECT_EQ(written.error().code.value(), EEXIST);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"file"});
}

TEST(AtomicWrite, WriteFailureLeavesTargetAndNoTemporaryFile) {
    TempDir tmp;
    const auto target = tmp.path() / "big.bin";
    std::ofstream(target) << "previous";
    // A file-size limit makes the write itself fail part-way (EFBIG).
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, write returns EFBIG instead.
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
    // again.
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // 64 KiB against a limit of 4096 bytes: the start of the data fits, so the failure comes when
    // the temporary file already has content.
    const auto written = write_file_atomic(target, std::string(64 * 1024, 'x'), {.durable = true});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are put back before the assertions, so that a failed one cannot leave the
    // limit on the rest of the run.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code.value(), EFBIG);
    EXPECT_EQ(qelt_test::read_file(target), "previous");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"big.bin"});
}

// Eight threads replace one target 400 times in all. Two writers sharing a temporary name would
// show up as a failed write, as mixed content or as a file left over.
TEST(AtomicWrite, ConcurrentWritersNeverCollide) {
    TempDir tmp;
    const auto target = tmp.path() / "status.json";
    constexpr int kThreads = 8;
    constexpr int kWrites = 50;
    std::set<std::string> contents;
    // Every thread has its own letter and its own length, from 1000 to 1007 bytes, so a truncated
    // or mixed file matches none of the bodies.
    for (int t = 0; t < kThreads; ++t) contents.insert(std::string(1000 + t, char('a' + t)));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run.
        threads.emplace_back([&, t] {
            const std::string body(1000 + t, char('a' + t));
            for (int i = 0; i < kWrites; ++i)
                if (!write_file_atomic(target, body, {.durable = false})) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(contents.contains(qelt_test::read_file(target)));
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"status.json"});
}

// The unreadable file is moved, not copied: it keeps its content under a name with the given time
// in seconds, and the original name becomes free.
TEST(CorruptCopy, KeepsTheUnreadableFileBesideItsName) {
    TempDir tmp;
    const auto file = tmp.path() / "desired.json";
    std::ofstream(file) << "{broken";
    const auto kept = keep_corrupt_copy(file, 1700000000);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, tmp.path() / "desired.json.corrupt-1700000000");
    EXPECT_EQ(qelt_test::read_file(*kept), "{broken");
    EXPECT_FALSE(fs::exists(file));

    // A second one in the same second never replaces the first.
    std::ofstream(file) << "{again";
    const auto second = keep_corrupt_copy(file, 1700000000);
    ASSERT_TRUE(second);
    // The plain name is taken, so a counter starting at 1 is added.
    EXPECT_EQ(*second, tmp.path() / "desired.json.corrupt-1700000000.1");
    EXPECT_EQ(qelt_test::read_file(*kept), "{broken");
    EXPECT_EQ(qelt_test::read_file(*second), "{again");

    const auto missing = keep_corrupt_copy(tmp.path() / "absent.json", 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// A temporary file is stale if its pid no longer runs, or if the start time in its name differs
// from that of the process now holding the pid. Without a start time, a file under this process's
// own pid is stale, while one under another live pid is kept.
TEST(StaleTemporaries, OnlyTheWritersFilesOfEndedProcessesAreRemoved) {
    qelt_test::TempDir dir;
    // A process that has certainly ended: its id is free now.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    // Until it is waited for, an ended child remains as a zombie and still holds its pid.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const auto name = [](const std::string& file, pid_t pid, int counter) {
        return fmt::format("{}.{}.{}.tmp", file, pid, counter);
    };
    // A name that carries the writer's start time, which tells two processes of one pid apart.
    const auto started = [](const std::string& file, pid_t pid, std::uint64_t start, int counter) {
        return fmt::format("{}.{}-{}.{}.tmp", file, pid, start, counter);
    };
    const std::uint64_t own_start = detail::start_ticks_of(::getpid()).value();
    // The parent serves as another process that is surely alive while the test runs.
    const std::uint64_t parent_start = detail::start_ticks_of(::getppid()).value();
    const std::vector<std::string> stale = {
        name("desired.json", ended, 0), name("status.json", ended, 17), name("a.b.c", ended, 3),
        started("desired.json", ended, 5, 0),
        // This pid from an earlier start: what an agent running as process 1 of a container
        // finds after every restart.
        name("session.json", ::getpid(), 4), started("session.json", ::getpid(), own_start + 1, 5),
        started("status.json", ::getppid(), parent_start + 1, 6),  // the pid now names another process
    };
    // The later names only resemble temporaries: they lack the counter, the file name, the pid or
    // the start time, or have letters where a number belongs. Whatever does not parse completely
    // must be kept.
    const std::vector<std::string> kept = {
        started("desired.json", ::getpid(), own_start, 1),  // this process's own, perhaps being written now
        started("ui.json", ::getppid(), parent_start, 1),  // a live writer
        name("session.json", ::getppid(), 2),  // a live process, start unknown: perhaps still writing
        "desired.json", "notes.tmp", "x.12.tmp", fmt::format(".{}.1.tmp", ended), fmt::format("y.{}.z.tmp", ended),
        fmt::format("y.-{}.1.tmp", ended), fmt::format("y.{}-.1.tmp", ended), fmt::format("y.{}-x.1.tmp", ended),
    };
    for (const auto& file : stale) qelt_test::write_file(dir.path() / file, "partial");
    for (const auto& file : kept) qelt_test::write_file(dir.path() / file, "keep");
    fs::create_directory(dir.path() / name("folder", ended, 9));  // not a file of ours

    auto removed = qelt_core::remove_stale_temporaries(dir.path());
    // The order of removal follows the directory listing, so both lists are sorted before they are
    // compared.
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected;
    for (const auto& file : stale) expected.push_back(dir.path() / file);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(dir.path() / file)) << file;
    EXPECT_TRUE(fs::exists(dir.path() / name("folder", ended, 9)));
    // A directory that does not exist counts as having nothing to remove and is not an error.
    EXPECT_TRUE(qelt_core::remove_stale_temporaries(dir.path() / "missing").empty());
}
