#include <gtest/gtest.h>

#include <string_view>

#include "transport/http/headers.hpp"

namespace {

using qelt_core::transport::http::iequals;

// Header names and tokens compare in any ASCII letter case, and only so: bytes that differ
// by the case bit but are not letters, and non-ASCII letters, stay different.
TEST(HeaderText, NamesCompareInAnyAsciiLetterCaseOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"APPLICATION/JSON", "application/json", true},
        {"", "", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"@", "`", false},
        {"[", "{", false},
        {"\xC3\xA9", "\xC3\x89", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
