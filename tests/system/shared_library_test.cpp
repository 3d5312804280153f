/*
 * Opens libraries by name through SharedLibrary and checks symbol lookup, the handle's state after
 * a move and the error for a library that does not exist.
 */
#include "system/shared_library.hpp"

#include <gtest/gtest.h>

namespace {

using qelt_core::system::SharedLibrary;

TEST(SharedLibrary, FindsTheFunctionsOfALibraryAndOnlyThose) {
    auto libc = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(libc) << libc.error().text();
    EXPECT_NE(libc->symbol("getpid"), nullptr);
    EXPECT_EQ(libc->symbol("qelt_no_such_function"), nullptr);

    SharedLibrary moved = std::move(*libc);
    EXPECT_NE(moved.symbol("getpid"), nullptr);
    EXPECT_EQ(libc->symbol("getpid"), nullptr);  // the moved-from handle holds nothing
}

TEST(SharedLibrary, AMissingLibraryIsRefusedWithTheLoadersReason) {
    auto missing = SharedLibrary::open("libqelt-no-such-library.so.9");
    ASSERT_FALSE(missing);
    // Only the name is searched for, as the loader's wording around it may differ.
    EXPECT_NE(missing.error().text().find("libqelt-no-such-library.so.9"), std::string::npos) << missing.error().text();
}

}  // namespace
