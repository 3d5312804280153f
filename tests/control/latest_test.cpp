/*
 * Checks how the version reply is read, first through the parser that yields a value and then
 * through a table that compares error texts.
 */
#include <gtest/gtest.h>

#include "control/latest.hpp"
#include "support/read_helpers.hpp"

namespace {

using records_test::ErrorCase;
using records_test::kRead;
using records_test::text_error;

TEST(VersionCheckReply, Reading) {
    EXPECT_EQ(qelt_core::control::parse_latest(R"({"latest_version":"2.1.0","notes":"x"})")->latest_version, "2.1.0");
    // Columns count from 1: the object in the last row fills 26 columns, the blank is column 27,
    // and the second value is reported at 28.
    const ErrorCase cases[] = {
        {R"(["2.1.0"])", kRead},
        {"{}", "missing field `latest_version` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct Latest with 1 element at line 1 column 2"},
        {R"("2.1.0")", "invalid type: string \"2.1.0\", expected struct Latest at line 1 column 7"},
        {R"({"latest_version":"2.1.0"} {})", "trailing characters at line 1 column 28"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<qelt_core::control::Latest>(c.text), c.error) << c.text;
}

}  // namespace
