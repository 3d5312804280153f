/*
 * Checks how warnings about refused input are kept short and rare. input_excerpt cuts a long text
 * and states its full size, and RefusalWarnings applies the same cut to field values. The warnings
 * are read back through a log capture, while a fake clock, moved by hand, decides when a minute is
 * over. Each kind of message has its own minute and its own count of held-back copies, which the
 * next written line or a flush reports.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/refusal_log.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using qelt_core::log::input_excerpt;
using qelt_core::log::RefusalWarnings;

constexpr std::string_view kTarget = "qelt_core::daemon";

TEST(InputExcerpt, QuotesAtMost128BytesAndEndsOnACharacterBoundary) {
    struct Case {
        std::string input;
        std::string excerpt;
    };
    const std::string a128(128, 'a');
    // 127 ASCII bytes and a two-byte "é" straddling the limit: the cut goes before it.
    const std::string straddling = std::string(127, 'a') + "\xC3\xA9" + "tail";
    // Exactly 128 bytes stay unmarked; one more adds the ellipsis and the size. That size is the
    // whole input's, in bytes: the straddling text has 127 + 2 + 4 = 133.
    const Case cases[] = {
        {"", ""},
        {"short key", "short key"},
        {a128, a128},
        {a128 + "b", a128 + "… (129 bytes)"},
        {std::string(4096, 'k'), std::string(128, 'k') + "… (4096 bytes)"},
        {straddling, std::string(127, 'a') + "… (133 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(input_excerpt(c.input), c.excerpt) << c.input.size();
}

TEST(RefusalWarnings, WritesOneLinePerKindAMinuteAndCountsTheRest) {
    qelt_test::LogCapture logs("info");
    auto clock = std::make_shared<qelt_test::FakeClock>();
    RefusalWarnings warnings(clock);
    const std::string huge(10'000, 'x');
    // The two messages alternate, so one line of each shows that neither uses up the other's
    // minute.
    for (int i = 0; i < 1000; ++i) {
        warnings.warn(kTarget, "invalid command", {qelt_core::log::field("kind", huge)});
        warnings.warn(kTarget, "command stream error", {qelt_core::log::field("error", "json: at column 1")});
    }
    auto invalid = logs.with_message("invalid command");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].level, qelt_core::log::Level::Warn);
    EXPECT_EQ(invalid[0].field("kind"), std::string(128, 'x') + "… (10000 bytes)");
    EXPECT_FALSE(invalid[0].field("suppressed").has_value());
    EXPECT_EQ(logs.with_message("command stream error").size(), 1u);

    // Within the minute nothing more; once it is over the next copy carries the count.
    clock->advance(59s);
    warnings.warn(kTarget, "invalid command", {qelt_core::log::field("kind", "t")});
    EXPECT_EQ(logs.with_message("invalid command").size(), 1u);
    // 59 s plus 1 s is exactly 60 s, and that already counts as over.
    clock->advance(1s);
    warnings.warn(kTarget, "invalid command", {qelt_core::log::field("kind", "t")});
    invalid = logs.with_message("invalid command");
    ASSERT_EQ(invalid.size(), 2u);
    // The loop held back 999 of its 1000 copies and the call at 59 s added one more, which makes
    // 1000.
    EXPECT_EQ(invalid[1].field("suppressed"), "1000");
    EXPECT_EQ(invalid[1].field("kind"), "t");
}

TEST(RefusalWarnings, AFlushTellsOfABurstThatStopped) {
    qelt_test::LogCapture logs("info");
    auto clock = std::make_shared<qelt_test::FakeClock>();
    RefusalWarnings warnings(clock);
    for (int i = 0; i < 5; ++i) {
        warnings.warn(kTarget, "zenoh sample dropped", {qelt_core::log::field("error", "bad key " + std::to_string(i))});
    }
    warnings.flush();  // the minute is not over: nothing yet
    ASSERT_EQ(logs.with_message("zenoh sample dropped").size(), 1u);
    clock->advance(60s);
    warnings.flush();
    auto lines = logs.with_message("zenoh sample dropped");
    ASSERT_EQ(lines.size(), 2u);
    // "bad key 0" was written at once and keys 1 to 4 were held back. The flushed line shows the
    // fields of the newest one and counts all four.
    EXPECT_EQ(lines[1].field("error"), "bad key 4");
    EXPECT_EQ(lines[1].field("suppressed"), "4");
    warnings.flush();  // told once
    EXPECT_EQ(logs.with_message("zenoh sample dropped").size(), 2u);
    // The flushed line starts a new minute for its kind.
    warnings.warn(kTarget, "zenoh sample dropped", {qelt_core::log::field("error", "later")});
    EXPECT_EQ(logs.with_message("zenoh sample dropped").size(), 2u);
}

}  // namespace
