/*
 * Turns date-time text into a nanosecond UTC instant in one left-to-right pass. The parser drives
 * a cursor whose readers consume what they match or return an error, which the parser hands
 * straight back. Syntax comes first, then the calendar and clock ranges; only the offset's range
 * is checked as it is read. Whole seconds are computed and clamped before the fraction is added.
 */
#include "credential/rfc3339.hpp"

#include <optional>

namespace qelt_core::credential {
namespace {

// Holds a view, not a copy, so the text must outlive the cursor. A failed read may stop part-way
// through a field.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    // The '\0' at the end matches no character the parser looks for, so a comparison needs no end
    // check of its own.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    // Checks no bounds; the parser calls it only after peek has matched a character.
    void skip() { ++pos_; }

    // Exactly `count` decimal digits.
    std::expected<int, std::string> digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end()) return std::unexpected(std::string("premature end of input"));
            const char c = text_[pos_];
            if (c < '0' || c > '9') return std::unexpected(std::string("input contains invalid characters"));
            // The parser asks for at most four digits, so the value can't overflow an int.
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return value;
    }

    std::expected<void, std::string> expect(std::string_view choices) {
        if (at_end()) return std::unexpected(std::string("premature end of input"));
        if (choices.find(text_[pos_]) == std::string_view::npos) {
            return std::unexpected(std::string("input contains invalid characters"));
        }
        ++pos_;
        return {};
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    Cursor in(text);
    const std::string out_of_range = "input is out of range";

    auto year = in.digits(4);
    if (!year) return std::unexpected(year.error());
    if (auto ok = in.expect("-"); !ok) return std::unexpected(ok.error());
    auto month = in.digits(2);
    if (!month) return std::unexpected(month.error());
    if (auto ok = in.expect("-"); !ok) return std::unexpected(ok.error());
    auto day = in.digits(2);
    if (!day) return std::unexpected(day.error());
    if (auto ok = in.expect("Tt "); !ok) return std::unexpected(ok.error());
    auto hour = in.digits(2);
    if (!hour) return std::unexpected(hour.error());
    if (auto ok = in.expect(":"); !ok) return std::unexpected(ok.error());
    auto minute = in.digits(2);
    if (!minute) return std::unexpected(minute.error());
    if (auto ok = in.expect(":"); !ok) return std::unexpected(ok.error());
    auto second = in.digits(2);
    if (!second) return std::unexpected(second.error());

    nanoseconds fraction{0};
    if (in.peek() == '.') {
        in.skip();
        int count = 0;
        std::int64_t value = 0;
        while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
            // Digits past the ninth are consumed but dropped, so the fraction is truncated, not
            // rounded, and value stays below one second.
            if (count < 9) {
                value = value * 10 + (in.peek() - '0');
                ++count;
            }
            in.skip();
        }
        if (count == 0) return std::unexpected(std::string("input contains invalid characters"));
        // Scales to nanoseconds: ".5" gives value 5 and count 1, and eight multiplications make it
        // 500000000.
        for (int i = count; i < 9; ++i) value *= 10;
        fraction = nanoseconds(value);
    }

    minutes offset{0};
    // Without this check a missing offset would be reported as an invalid character, since peek
    // gives '\0' there.
    if (in.at_end()) return std::unexpected(std::string("premature end of input"));
    if (in.peek() == 'Z' || in.peek() == 'z') {
        in.skip();
    } else if (in.peek() == '+' || in.peek() == '-') {
        const bool negative = in.peek() == '-';
        in.skip();
        auto offset_hours = in.digits(2);
        if (!offset_hours) return std::unexpected(offset_hours.error());
        if (auto ok = in.expect(":"); !ok) return std::unexpected(ok.error());
        auto offset_minutes = in.digits(2);
        if (!offset_minutes) return std::unexpected(offset_minutes.error());
        if (*offset_hours > 23 || *offset_minutes > 59) return std::unexpected(out_of_range);
        offset = hours(*offset_hours) + minutes(*offset_minutes);
        // The sign covers hours and minutes together: "-05:30" is -330 minutes, not -270.
        if (negative) offset = -offset;
    } else {
        return std::unexpected(std::string("input contains invalid characters"));
    }
    if (!in.at_end()) return std::unexpected(std::string("trailing input"));

    const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    // date.ok() refuses days such as 30 February. Second 60 passes in any minute and the addition
    // below carries it: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::unexpected(out_of_range);

    // In seconds first: a four-digit year always fits there, while nanoseconds end in 2262.
    // A time past what nanoseconds hold (an expiry "9999-12-31", say) is taken as the latest
    // or the earliest time there is rather than wrapping around.
    const sys_seconds at = sys_days{date} + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
    // The cast drops the part-second, and the one-second margin leaves room to add a fraction of
    // up to 999999999 ns without overflow.
    constexpr auto latest = duration_cast<seconds>(UtcTime::duration::max()) - seconds(1);
    constexpr auto earliest = duration_cast<seconds>(UtcTime::duration::min()) + seconds(1);
    if (at.time_since_epoch() > latest) return UtcTime::max();
    if (at.time_since_epoch() < earliest) return UtcTime::min();
    return UtcTime{at} + fraction;
}

}  // namespace qelt_core::credential
