/*
 * Checks the log from the filter to the written line. Directives decide by level and target
 * whether an event passes; events that pass reach capturing layers with their fields already
 * turned into text, and an output file as one line with a timestamp. Filter and outputs are shared
 * by the whole process, so tests set them through LogCapture or EnvGuard, or reset them by hand,
 * and a file is closed by a new init_outputs call before it is read.
 */
#include <algorithm>
#include <fstream>
#include <list>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/file_text.hpp"

namespace fs = std::filesystem;
namespace qlog = qelt_core::log;
using qlog::Level;
using qelt_test::EnvGuard;
using qelt_test::LogCapture;
using qelt_test::TempDir;

namespace {

}  // namespace

// The most specific directive that covers a target decides, wherever it stands in the list, and
// "info" applies where none does. A directive covers its own target and those below it after "::",
// so qelt_core::daemon covers qelt_core::daemon::reconciler but not qelt_core::daemonx. Level
// names ignore case and spaces around them.
TEST(LogFilter, DirectiveTable) {
    struct Case {
        std::string directives;
        Level level;
        std::string target;
        bool passes;
    };
    // In "qelt_core=trace,qelt_core::daemon=warn" both directives cover qelt_core::daemon::ipc.
    // The longer one wins, so Info is refused there, while qelt_core::state falls to the shorter
    // one and lets Trace through. An invalid directive is dropped alone: "qelt_core=loud,debug"
    // still sets debug.
    const Case cases[] = {
        {"", Level::Info, "qelt_core::daemon", true},
        {"", Level::Debug, "qelt_core::daemon", false},
        {"warn", Level::Info, "qelt_core", false},
        {"warn", Level::Warn, "quorvane::ui", true},
        {"WARN", Level::Info, "qelt_core", false},
        {"warning", Level::Warn, "qelt_core", true},
        {"trace", Level::Trace, "anything", true},
        {"off", Level::Error, "qelt_core", false},
        {"qelt_core::daemon=debug", Level::Debug, "qelt_core::daemon", true},
        {"qelt_core::daemon=debug", Level::Debug, "qelt_core::daemon::reconciler", true},
        {"qelt_core::daemon=debug", Level::Debug, "qelt_core::daemonx", false},
        {"qelt_core::daemon=debug", Level::Debug, "qelt_core", false},
        {"qelt_core::daemon=debug", Level::Info, "quorvane", true},  // uncovered targets keep "info"
        {"error,qelt_core::daemon=debug", Level::Warn, "qelt_core::serve", false},
        {"qelt_core=trace,qelt_core::daemon=warn", Level::Info, "qelt_core::daemon::ipc", false},
        {"qelt_core=trace,qelt_core::daemon=warn", Level::Trace, "qelt_core::state", true},
        {"qelt_core::daemon=warn,qelt_core=trace", Level::Info, "qelt_core::daemon", false},  // order is irrelevant
        {"qelt_core=debug,qelt_core=error", Level::Warn, "qelt_core", false},  // the later of two equals
        {" debug , qelt_core = warn ", Level::Debug, "quorvane", true},
        {" debug , qelt_core = warn ", Level::Info, "qelt_core::x", false},
        {"bogus", Level::Info, "qelt_core", true},  // ignored: "info" remains
        {"bogus", Level::Debug, "qelt_core", false},
        {"=debug", Level::Debug, "qelt_core", false},
        {"qelt_core=loud,debug", Level::Debug, "qelt_core", true},
        {",,", Level::Info, "qelt_core", true},
    };
    for (const auto& c : cases) {
        // Invalid directives in the table print warnings when the filter is set. They are caught
        // and thrown away to keep them out of the test output.
        testing::internal::CaptureStderr();
        LogCapture capture(c.directives);
        testing::internal::GetCapturedStderr();
        // enabled() and emit() must agree: a caller may ask first to save work, or simply emit.
        EXPECT_EQ(qlog::enabled(c.level, c.target), c.passes) << c.directives << " / " << c.target;
        qlog::emit(c.level, c.target, "probe");
        EXPECT_EQ(capture.with_message("probe").size(), c.passes ? 1u : 0u) << c.directives << " / " << c.target;
    }
}

TEST(LogFilter, InvalidDirectiveWarnsOnStandardError) {
    testing::internal::CaptureStderr();
    // "debug" is valid and gives no warning. "qelt_core=" is refused because its level is empty.
    qlog::set_filter("debug,nonsense,qelt_core=");
    const auto err = testing::internal::GetCapturedStderr();
    // The filter outlives this test, so the default is put back by hand.
    qlog::set_filter("info");
    EXPECT_EQ(err,
              "warning: ignoring invalid log directive \"nonsense\"\n"
              "warning: ignoring invalid log directive \"qelt_core=\"\n");
}

TEST(LogEvents, LayersSeeLevelTargetMessageAndFields) {
    LogCapture capture("info");
    qlog::warn("qelt_core::daemon", "bus dropped", {qlog::field("attempt", 3), qlog::field("peer", "router-a")});
    // Below the "info" threshold, so it must not reach the layer. The single captured event shows
    // this.
    qlog::debug("qelt_core::daemon", "filtered out");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "qelt_core::daemon");
    EXPECT_EQ(events[0].message, "bus dropped");
    // Numbers are turned into text when the field is made, so a layer only ever gets strings.
    EXPECT_EQ(events[0].field("attempt"), "3");
    EXPECT_EQ(events[0].field("peer"), "router-a");
}

// Strings inside a list are quoted and escaped, so that a comma or quote in one cannot blur where
// it ends. A string or path on its own stays as it is, and numbers are never quoted.
TEST(LogEvents, FieldRendering) {
    const std::vector<std::string> endpoints{"tcp/a:7447", "tcp/b:7447"};
    EXPECT_EQ(qlog::field("endpoints", endpoints).value, R"(["tcp/a:7447", "tcp/b:7447"])");
    EXPECT_EQ(qlog::field_list("ids", std::list<std::string_view>{"a"}).value, R"(["a"])");
    EXPECT_EQ(qlog::field("empty", std::vector<std::string>{}).value, "[]");
    EXPECT_EQ(qlog::field("ports", std::vector<int>{8100, 8150}).value, "[8100, 8150]");
    // The expected value is a raw string: it holds a backslash followed by n, not a line feed.
    EXPECT_EQ(qlog::field("odd", std::vector<std::string>{"a\"b", "c\\d", "e\nf"}).value,
              R"(["a\"b", "c\\d", "e\nf"])");
    EXPECT_EQ(qlog::field("path", fs::path("/srv/q/state")).value, "/srv/q/state");
    EXPECT_EQ(qlog::field("flag", true).value, "true");
    EXPECT_EQ(qlog::field("text", std::string("as is")).value, "as is");
}

TEST(LogOutputs, FileIsAppendedWithTimestampsAndNoColour) {
    TempDir tmp;
    EnvGuard env;
    // The level for init_outputs comes from QELT_LOG. NO_COLOR is unset so that the missing colour
    // codes are due to the file and not to this variable.
    env.set("QELT_LOG", "info").unset("NO_COLOR");
    const auto file = tmp.path() / "agent.log";
    // Content from an earlier run, which opening the log must not truncate.
    std::ofstream(file) << "earlier line\n";
    const auto outcome = qlog::init_outputs({.console = false, .file = file});
    ASSERT_TRUE(outcome.file_opened);
    qlog::info("qelt_core::daemon", "quorvane daemon starting", {qlog::field("version", "2.0.0")});
    qlog::debug("qelt_core::daemon", "not at info");
    qlog::init_outputs({.console = false});  // closes the file

    const auto text = qelt_test::read_file(file);
    ASSERT_TRUE(text.starts_with("earlier line\n")) << text;
    // Cuts off the old content, so the positions below count from the start of the new line.
    const auto line = text.substr(std::string("earlier line\n").size());
    EXPECT_TRUE(line.ends_with("  INFO qelt_core::daemon: quorvane daemon starting version=2.0.0\n")) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find("not at info"), std::string::npos);
    // The timestamp takes 27 characters, with "-" at index 4, "T" at 10 and "Z" at 26. The length
    // is checked first so that the indexing stays in range.
    ASSERT_GE(line.size(), 28u);  // 2024-05-01T12:00:00.123456Z
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[26], 'Z');
}

// A name or a reply from outside may hold line breaks and escape sequences: in the file they
// are shown escaped, so that no event can forge a line of its own or move the terminal.
TEST(LogOutputs, ControlCharactersInMessagesAndFieldsAreEscaped) {
    TempDir tmp;
    EnvGuard env;
    env.set("QELT_LOG", "info");
    const auto file = tmp.path() / "agent.log";
    ASSERT_TRUE(qlog::init_outputs({.console = false, .file = file}).file_opened);
    qlog::info("qelt_core::engines", "model\nskipped", {qlog::field("model", std::string("evil\n2026 INFO forged\r\t\x1b[31m\x7f"))});
    qlog::init_outputs({.console = false});

    const auto text = qelt_test::read_file(file);
    // The only real line feed is the one that ends the record, so one event remains one line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.ends_with("qelt_core::engines: model\\nskipped model=evil\\n2026 INFO forged\\r\\t\\u{1b}[31m\\u{7f}\n"))
        << text;
}

TEST(LogOutputs, UnopenableFileReportsTheOsError) {
    TempDir tmp;
    // The parent directory is not created for a log file, so opening it fails with the system's
    // "No such file" error.
    const auto outcome = qlog::init_outputs({.console = false, .file = tmp.path() / "missing" / "agent.log"});
    EXPECT_FALSE(outcome.file_opened);
    EXPECT_EQ(outcome.file_error, "No such file or directory (os error 2)");
    // init reduces the outcome to a bool: false if a requested file could not be opened, true if
    // no file was asked for.
    EXPECT_FALSE(qlog::init({.console = false, .file = tmp.path() / "missing" / "agent.log"}));
    EXPECT_TRUE(qlog::init({.console = false}));
}
