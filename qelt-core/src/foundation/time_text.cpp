/*
 * Turns a UTC time point into RFC 3339 text by splitting it into a calendar date and the time left
 * within that day.
 */
#include "foundation/time_text.hpp"

#include <fmt/format.h>

namespace qelt_core {

std::optional<std::string> format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time) {
    // floor rounds towards the past, so times before 1970 keep a non-negative remainder: -1 ns
    // falls on 1969-12-31 at 23:59:59.999999999.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) return std::nullopt;
    const auto in_day = time - day;
    const auto h = std::chrono::duration_cast<std::chrono::hours>(in_day);
    const auto m = std::chrono::duration_cast<std::chrono::minutes>(in_day - h);
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(in_day - h - m);
    const auto ns = (in_day - h - m - s).count();
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(date.month()),
                                  static_cast<unsigned>(date.day()), h.count(), m.count(), s.count());
    if (ns != 0) {
        // Nine padded digits keep the place value: 50000000 ns gives "050000000", then "05".
        std::string fraction = fmt::format("{:09}", ns);
        while (fraction.back() == '0') fraction.pop_back();
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

}  // namespace qelt_core
