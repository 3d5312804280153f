/*
 * Checks with a table how loose version text is read as three numbers, and that versions are
 * ordered by those numbers, not as text.
 */
#include <gtest/gtest.h>

#include "update/version.hpp"

namespace {

TEST(VersionComparison, TriplesAndNewerThanRunning) {
    using qelt_core::update::parse_version;
    using qelt_core::update::VersionTriple;
    struct Case {
        std::string_view text;
        VersionTriple triple;
    };
    const Case cases[] = {
        {"2.0.0", {2, 0, 0}},     {"v2.1.0", {2, 1, 0}},       {"vv3", {3, 0, 0}},       {"2.1", {2, 1, 0}},
        {"2.1.0-rc1", {2, 1, 0}}, {"2.1.3.4", {2, 1, 0}},      {"", {0, 0, 0}},          {"+2.+1.+7", {2, 1, 7}},
        {"V2.1.0", {0, 1, 0}},    {"2..5", {2, 0, 5}},         {"x.y.z", {0, 0, 0}},     {"-1.2.3", {0, 2, 3}},
        {"18446744073709551615.1", {18446744073709551615u, 1, 0}}, {"18446744073709551616.1", {0, 1, 0}},
        {"2.0.010", {2, 0, 10}},  {" 2.1.0", {0, 1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.triple) << c.text;

    using qelt_core::update::is_newer_version;
    EXPECT_TRUE(is_newer_version("2.0.1", "2.0.0"));
    EXPECT_TRUE(is_newer_version("v2.1", "2.0.0"));
    EXPECT_TRUE(is_newer_version("10.0.0", "9.9.9"));
    EXPECT_FALSE(is_newer_version("2.0.0", "2.0.0"));
    // The suffix leaves 0 as the last number, so this ties with 2.0.0.
    EXPECT_FALSE(is_newer_version("2.0.0-rc9", "2.0.0"));
    EXPECT_FALSE(is_newer_version("1.99.99", "2.0.0"));
    EXPECT_FALSE(is_newer_version("garbage", "2.0.0"));
}

}  // namespace
