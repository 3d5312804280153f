#include "system/fd.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using namespace qelt_core::system;

TEST(UniqueFd, ClosesOnResetAndHandsOverOnMove) {
    qelt_test::TempDir dir;
    auto opened = open_fd(dir.path() / "f", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(opened);
    const int raw = opened->get();
    EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);
    UniqueFd moved = std::move(*opened);
    EXPECT_FALSE(opened->valid());
    EXPECT_EQ(moved.get(), raw);
    moved.reset();
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(FdIo, WritesReadsBackAndReportsAShortFile) {
    qelt_test::TempDir dir;
    auto fd = open_fd(dir.path() / "f", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), "hello world"));
    ASSERT_TRUE(write_all_at(fd->get(), "W", 6));
    ASSERT_TRUE(fsync_fd(fd->get()));
    char buffer[5];
    ASSERT_TRUE(read_exact_at(fd->get(), buffer, 6));
    EXPECT_EQ(std::string_view(buffer, 5), "World");
    auto short_read = read_exact_at(fd->get(), buffer, 8);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().text(), "io: failed to fill whole buffer");
}

TEST(FdIo, OpenFailuresAreIoErrors) {
    auto missing = open_fd("/nonexistent/qelt/file", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "io: No such file or directory (os error 2)");
    EXPECT_FALSE(write_all(-1, "x"));
    EXPECT_FALSE(fsync_fd(-1));
}

TEST(FdIo, APipeCarriesBytesToItsReadEnd) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(write_all(pipe->write_end.get(), "abc"));
    pipe->write_end.reset();
    char buffer[8];
    auto got = read_some(pipe->read_end.get(), buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string_view(buffer, *got), "abc");
    auto end = read_some(pipe->read_end.get(), buffer);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
}

}  // namespace
