/*
 * Runs a table of inputs through the percent encoder, which works on bytes, not characters.
 */
#include <gtest/gtest.h>

#include "control/percent_encode.hpp"

using qelt_core::control::percent_encode;

TEST(PercentEncode, KeepsUnreservedAndEscapesEveryOtherByteInUpperCase) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The two UTF-8 bytes of é give two escapes. The explicit length 3 keeps the zero byte, where
    // a plain literal would end.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/c", "a%20b%2Fc"},
        {"é", "%C3%A9"},
        {"?#[]@!$&'()*+,;=%", "%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25"},
        {"..", ".."},
        {std::string("a\0b", 3), "a%00b"},
        {"\xff", "%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}
