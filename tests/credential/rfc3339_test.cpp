/*
 * Checks that parse_rfc3339 turns text into a UTC instant with nanosecond precision, or into an
 * error text. One test compares accepted spellings with known instants, one pins the exact message
 * for several kinds of refusal, and one shows that instants outside the representable range are
 * clamped to its ends instead of being refused.
 */
#include <gtest/gtest.h>

#include "credential/rfc3339.hpp"

using qelt_core::credential::parse_rfc3339;
using namespace std::chrono;

TEST(Rfc3339, ReadsTheInstantWhateverTheOffset) {
    const auto noon = sys_days{year{2030} / 1 / 1} + hours(12);
    EXPECT_EQ(parse_rfc3339("2030-01-01T12:00:00Z").value(), noon);
    EXPECT_EQ(parse_rfc3339("2030-01-01t12:00:00z").value(), noon);
    EXPECT_EQ(parse_rfc3339("2030-01-01 12:00:00Z").value(), noon);
    EXPECT_EQ(parse_rfc3339("2030-01-01T14:30:00+02:30").value(), noon);
    // Removing the offset may change the day and the year: 23:00 on 31 December plus 13 hours is
    // noon on 1 January 2030.
    EXPECT_EQ(parse_rfc3339("2029-12-31T23:00:00-13:00").value(), noon);
    EXPECT_EQ(parse_rfc3339("2030-01-01T12:00:00.25Z").value(), noon + milliseconds(250));
    // A tenth fractional digit is accepted but adds nothing: .1234567891 gives 123456789 ns.
    EXPECT_EQ(parse_rfc3339("2030-01-01T12:00:00.1234567891Z").value(), noon + nanoseconds(123456789));
    // Second 60, a leap second, is read as the start of the next minute, here midnight of 2017.
    EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60Z").value(), sys_days{year{2017} / 1 / 1});
}

TEST(Rfc3339, RefusesWhatIsNotADateTime) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A well-formed field with an impossible value, such as 30 February or hour 24, is out of
    // range. The bare number fails on its fifth character, where a dash must follow the four-digit
    // year.
    const Case cases[] = {
        {"", "premature end of input"},
        {"2030-01-01", "premature end of input"},
        {"2030-01-01T12:00:00", "premature end of input"},
        {"2030-01-01T12:00Z", "input contains invalid characters"},
        {"2030/01/01T12:00:00Z", "input contains invalid characters"},
        {"2030-02-30T12:00:00Z", "input is out of range"},
        {"2030-01-01T24:00:00Z", "input is out of range"},
        {"2030-01-01T12:00:00Zx", "trailing input"},
        {"2030-01-01T12:00:00.Z", "input contains invalid characters"},
        {"1767225600", "input contains invalid characters"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

TEST(Rfc3339, TimesPastTheNanosecondRangeAreTakenAsTheEndsOfTime) {
    using qelt_core::credential::UtcTime;
    // The last second whose fraction is kept; from 23:47:16 on, the expected value is max().
    const auto last_exact = sys_days{year{2262} / 4 / 11} + hours(23) + minutes(47) + seconds(15);
    EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:15.5Z").value(), UtcTime{last_exact} + milliseconds(500));
    EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16Z").value(), UtcTime::max());
    EXPECT_EQ(parse_rfc3339("2263-01-01T00:00:00Z").value(), UtcTime::max());
    EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59.999Z").value(), UtcTime::max());
    EXPECT_EQ(parse_rfc3339("0000-01-01T00:00:00+23:59").value(), UtcTime::min());
    EXPECT_EQ(parse_rfc3339("1677-01-01T00:00:00Z").value(), UtcTime::min());
}
