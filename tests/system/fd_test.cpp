/*
 * Exercises the descriptor wrapper and the file helpers against real files in a temporary
 * directory. Most tests open a file, act through its descriptor and then check the bytes, the size
 * or the mode that resulted. Failures are checked too, in places down to the exact message, so a
 * change of wording in the library shows up here. Tables of cases get a fresh directory for each
 * row, which keeps one row's files from affecting the next.
 */
#include "system/fd.hpp"

#include <fcntl.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "system/files.hpp"

namespace {

using namespace qelt_core::system;

TEST(UniqueFd, ClosesOnResetAndHandsOverOnMove) {
    qelt_test::TempDir dir;
    auto opened = open_fd(dir.path() / "f", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(opened);
    const int raw = opened->get();
    // The flags passed above do not include O_CLOEXEC, so this shows that open_fd adds it by
    // itself.
    EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);
    UniqueFd moved = std::move(*opened);
    EXPECT_FALSE(opened->valid());
    EXPECT_EQ(moved.get(), raw);
    moved.reset();
    // fcntl fails on a closed number. Nothing may be opened between the reset and this line, or
    // the number could be in use again.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(FdIo, WritesReadsBackAndReportsAShortFile) {
    qelt_test::TempDir dir;
    auto fd = open_fd(dir.path() / "f", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), "hello world"));
    // Offset 6 is the "w" of "hello world". The write replaces that one byte and leaves the rest
    // in place.
    ASSERT_TRUE(write_all_at(fd->get(), "W", 6));
    ASSERT_TRUE(fsync_fd(fd->get()));
    char buffer[5];
    ASSERT_TRUE(read_exact_at(fd->get(), buffer, 6));
    EXPECT_EQ(std::string_view(buffer, 5), "World");
    // The file has 11 bytes, so only 3 remain from offset 8 while the buffer asks for 5. A partial
    // read must count as an error here.
    auto short_read = read_exact_at(fd->get(), buffer, 8);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().text(), "io: failed to fill whole buffer");
}

TEST(FdIo, OpenFailuresAreIoErrors) {
    auto missing = open_fd("/nonexistent/qelt/file", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "io: No such file or directory (os error 2)");
    // No open file has descriptor -1, so the system call fails and the helper has to pass that on.
    EXPECT_FALSE(write_all(-1, "x"));
    EXPECT_FALSE(fsync_fd(-1));
}

TEST(FdIo, APipeCarriesBytesToItsReadEnd) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(write_all(pipe->write_end.get(), "abc"));
    // With the last write end closed, the second read below returns 0 for the end of the data.
    // Were it still open, that read would wait forever.
    pipe->write_end.reset();
    char buffer[8];
    auto got = read_some(pipe->read_end.get(), buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string_view(buffer, *got), "abc");
    auto end = read_some(pipe->read_end.get(), buffer);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
}

TEST(FdIo, RewritingKeepsTheAskedPrefixAndCreatesAMissingFile) {
    struct Case {
        std::optional<std::string> before;  // none: the file does not exist yet
        std::uint64_t keep;
        std::string after_writing_xy;
    };
    // The row that keeps 3 bytes of "hello" leaves "hel", and "xy" written at offset 3 gives
    // "helxy". A file that was not cut would end up as "helxy" too, so the row that keeps 0 is the
    // one that exposes a leftover tail: it would read "xyllo".
    const Case cases[] = {
        {std::nullopt, 0, "xy"},
        {"hello", 0, "xy"},
        {"hello", 3, "helxy"},
        {"hello", 5, "helloxy"},
    };
    for (const auto& c : cases) {
        qelt_test::TempDir dir;
        const auto path = dir.path() / "f";
        if (c.before) {
            // seed lives only in this block, so its descriptor is closed before the file is opened
            // again.
            auto seed = open_fd(path, O_WRONLY | O_CREAT, 0600);
            ASSERT_TRUE(seed && write_all(seed->get(), *c.before));
        }
        auto fd = open_for_rewriting(path, c.keep);
        ASSERT_TRUE(fd) << c.keep;
        ASSERT_TRUE(write_all_at(fd->get(), "xy", static_cast<long long>(c.keep)));
        // Early writeback of what was just written leaves the file's bytes as they are.
        start_writeback(fd->get(), static_cast<long long>(c.keep), 2);
        ASSERT_TRUE(sync_data(fd->get()));
        ASSERT_TRUE(close_fd(std::move(*fd)));
        auto in = open_for_reading(path);
        ASSERT_TRUE(in);
        std::string text(c.after_writing_xy.size(), '\0');
        ASSERT_TRUE(read_exact_at(in->get(), text, 0));
        EXPECT_EQ(text, c.after_writing_xy);
        // The exact read above would also pass on a longer file. Asking for one more byte at the
        // expected end and getting 0 shows that nothing follows.
        char extra;
        auto end = read_some_at(in->get(), std::span<char>(&extra, 1), static_cast<long long>(text.size()));
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u) << "the file is longer than expected";
    }
}

// The file is created first so that the refused write comes from the read-only descriptor and not
// from a missing file.
TEST(FdIo, ReadOnlyDescriptorsRefuseWritesAndMissingFoldersDoNotSync) {
    qelt_test::TempDir dir;
    auto made = open_for_rewriting(dir.path() / "f", 0);
    ASSERT_TRUE(made);
    auto in = open_for_reading(dir.path() / "f");
    ASSERT_TRUE(in);
    EXPECT_FALSE(write_all(in->get(), "x"));
    EXPECT_TRUE(sync_directory(dir.path()));
    auto missing = sync_directory(dir.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "io: No such file or directory (os error 2)");
}

TEST(FdOpeners, EachPurposeRefusesWhatItMustNot) {
    // Which openers take an existing file, a missing one and a link to a file.
    using Opener = std::function<qelt_core::Result<UniqueFd>(const std::filesystem::path&)>;
    // The three flags say whether opening should succeed for an existing file, a missing name and
    // a symbolic link, in that order.
    struct Case {
        const char* name;
        Opener open;
        bool existing, missing, link;
    };
    const Case cases[] = {
        {"new file", [](const auto& p) { return create_new_file(p, 0600); }, false, true, false},
        {"replacing", [](const auto& p) { return open_for_replacing(p, 0600); }, true, true, true},
        {"appending, created", [](const auto& p) { return open_for_appending(p, 0600); }, true, true, false},
        {"appending to one there", [](const auto& p) { return open_for_appending(p, std::nullopt); }, true, false,
         false},
        {"updating", [](const auto& p) { return open_for_updating(p); }, true, false, false},
    };
    for (const auto& c : cases) {
        qelt_test::TempDir dir;
        qelt_test::write_file(dir.path() / "there", "old");
        // The link points to a file that exists, so a refusal is about the link itself and not
        // about a dangling target.
        std::filesystem::create_symlink(dir.path() / "there", dir.path() / "link");
        EXPECT_EQ(c.open(dir.path() / "there").has_value(), c.existing) << c.name;
        // Some openers create the file here, which is why the directory cannot be shared between
        // cases.
        EXPECT_EQ(c.open(dir.path() / "missing").has_value(), c.missing) << c.name;
        EXPECT_EQ(c.open(dir.path() / "link").has_value(), c.link) << c.name;
    }
}

TEST(FdOpeners, AppendingTruncatingSkippingAndCopying) {
    qelt_test::TempDir dir;
    const auto path = dir.path() / "log";
    qelt_test::write_file(path, "0123456789");
    {
        auto fd = open_for_appending(path, std::nullopt);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_all(fd->get(), "ab"));
    }
    EXPECT_EQ(qelt_test::read_file(path), "0123456789ab");
    {
        auto fd = open_for_updating(path);
        ASSERT_TRUE(fd);
        // The file holds 12 bytes at this point, and cutting it to 4 leaves "0123".
        ASSERT_TRUE(truncate_fd(fd->get(), 4));
        auto status = stat_fd(fd->get());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->size, 4u);
        EXPECT_TRUE(status->regular);
    }
    auto in = open_for_reading(path);
    ASSERT_TRUE(in);
    // Skipping one byte moves the read position past "0", so the copy below starts there and
    // yields "123".
    ASSERT_TRUE(skip_ahead(in->get(), 1));
    auto made = create_unique_file((dir.path() / ".copy.").string());
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->path.filename().string().starts_with(".copy."));
    // The generated part of the name is six characters long, added after the given prefix.
    EXPECT_EQ(made->path.filename().string().size(), std::string(".copy.").size() + 6);
    ASSERT_TRUE(copy_content(in->get(), made->fd.get()));
    ASSERT_TRUE(set_fd_mode(made->fd.get(), 0640));
    EXPECT_EQ(qelt_test::read_file(made->path), "123");
    EXPECT_EQ(qelt_core::system::stat_path(made->path)->mode, 0640u);
    // The first copy still exists, so the same prefix has to lead to another name.
    auto again = create_unique_file((dir.path() / ".copy.").string());
    ASSERT_TRUE(again);
    EXPECT_NE(again->path, made->path);
}

TEST(FileStatus, LinksAreSeenOrFollowedAndLinkedNamesShareTheFile) {
    using namespace qelt_core::system;
    qelt_test::TempDir dir;
    qelt_test::write_file(dir.path() / "file", "12345");
    // The relative target is resolved from the link's own folder, not from the working directory.
    std::filesystem::create_symlink("file", dir.path() / "link");
    // Size 5 belongs to the file's content. The link itself would report 4, the length of its
    // target "file".
    EXPECT_EQ(stat_path(dir.path() / "link")->size, 5u);
    EXPECT_TRUE(stat_path(dir.path() / "link")->regular);
    EXPECT_FALSE(lstat_path(dir.path() / "link")->regular);
    EXPECT_FALSE(lstat_path(dir.path() / "missing"));
    ASSERT_TRUE(hard_link(dir.path() / "file", dir.path() / "second"));
    // Both names lead to the same inode, so a mode set through one is seen through the other.
    ASSERT_TRUE(set_path_mode(dir.path() / "second", 0600));
    EXPECT_EQ(stat_path(dir.path() / "file")->mode, 0600u);
    // A hard link must not replace a name already taken, so repeating the call fails.
    auto taken = hard_link(dir.path() / "file", dir.path() / "second");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "io: File exists (os error 17)");
    const auto before = stat_path(dir.path() / "file");
    EXPECT_GT(before->modified_seconds, 0);
}

}  // namespace
