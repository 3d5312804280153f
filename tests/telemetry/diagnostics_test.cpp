/*
 * Checks the masking of secrets in text and the diagnostics report built from a status string and
 * the log files below a root folder. Masking works in two ways: by pattern, where a key name or an
 * authorization scheme stands before the value, and by a list of known values that are masked
 * wherever they occur. The report tests write logs into a temporary folder, build the report and
 * search the resulting string.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "telemetry/diagnostics.hpp"

namespace fs = std::filesystem;
using namespace qelt_core::telemetry;
using qelt_test::TempDir;

namespace {

// Creates the folders above the file first, and binary mode keeps line ends and invalid bytes as
// given.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string numbered_lines(int count, const std::string& prefix) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
}

// Moves on by one character after a match, so overlapping matches count as well.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(RedactSecrets, Table) {
    // Only the value is replaced, and it ends at a space, an ampersand, a comma or a closing quote
    // or bracket, so x=1 survives after sig. The name must match up to its separator, which is why
    // tokens=5 stays, and an empty value is left alone.
    const std::pair<const char*, const char*> cases[] = {
        {"password=hunter2 next", "password=*** next"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
        {"authorization: Basic dXNlcjpw", "authorization: Basic ***"},
        {"url?sig=abcdef&x=1", "url?sig=***&x=1"},
        {"tokens=5", "tokens=5"},
        {"keyboard", "keyboard"},
        {"monkey=banana", "monkey=banana"},
        {R"({"api_key": "abc123", "n": 1})", R"({"api_key": "***", "n": 1})"},
        {"x-api-key: zzz", "x-api-key: ***"},
        {"secret_key=s3", "secret_key=***"},
        {"bearer xyz rest", "bearer *** rest"},
        {"BEARER\txyz", "BEARER\t***"},
        {"token = 'quoted'", "token = 'quoted'"},  // a single quote ends the value before it starts
        {"token=", "token="},
        {"password", "password"},
        {"password   ", "password   "},
        {"apiKey=k1,secret=k2)", "apiKey=***,secret=***)"},
        {"credential:\"\"", "credential:\"\""},
        {"signature=ff}", "signature=***}"},
        {"passwd: p@ss w", "passwd: *** w"},
        {"no secrets here", "no secrets here"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

TEST(RedactSecrets, LineHelpers) {
    const std::vector<std::string> lines{"password=a", "plain"};
    std::string out = "> ";
    // Text already in the string is kept. The append form ends each line with a line feed, the
    // join form puts one only between lines.
    append_redacted_lines(out, lines);
    EXPECT_EQ(out, "> password=***\nplain\n");
    EXPECT_EQ(join_redacted_lines(lines), "password=***\nplain");
}

TEST(DiagnosticsReport, ListsLogFilesInNameOrderWithTheirTails) {
    TempDir root;
    // Written before agent.log, although the report must list it last.
    write(root.path() / "logs" / "llm.log", numbered_lines(1000, "llm "));
    write(root.path() / "logs" / "agent.log", numbered_lines(10, "agent "));
    write(root.path() / "logs" / "notes.txt", "not a log\n");
    // The name has to end in .log, so a rotated file is left out just like notes.txt.
    write(root.path() / "logs" / "agent.log.1", "rotated\n");
    // These bytes are not valid UTF-8, and the report puts a note in place of the content.
    write(root.path() / "logs" / "bad.log", std::string("\xff\xfe broken\n"));

    const std::string report = build_diagnostics_report(root.path(), R"({"password":"pw1","phase":"idle"})");

    const std::string head = std::string("Quorvane Qelt diagnostics\nversion 2.0.0 on linux x86_64\n\n== status ==\n") +
                             R"({"password":"***","phase":"idle"})" + "\n\n== logs ==\n";
    EXPECT_TRUE(report.starts_with(head)) << report.substr(0, 200);

    const auto agent = report.find("\n--- agent.log (last 300 lines) ---\n");
    const auto bad = report.find("\n--- bad.log (last 300 lines) ---\n(unreadable)\n");
    const auto llm = report.find("\n--- llm.log (last 300 lines) ---\n");
    ASSERT_NE(agent, std::string::npos);
    ASSERT_NE(bad, std::string::npos);
    ASSERT_NE(llm, std::string::npos);
    EXPECT_LT(agent, bad);
    EXPECT_LT(bad, llm);
    EXPECT_EQ(report.find("not a log"), std::string::npos);
    EXPECT_EQ(report.find("rotated"), std::string::npos);

    // The headings contain "agent.log" and "llm.log" without a space after the first word, so only
    // log lines are counted.
    EXPECT_EQ(occurrences(report, "agent "), 10u);
    EXPECT_EQ(occurrences(report, "llm "), 300u);
    // The last 300 of 1000 lines are 701 to 1000, so 700 is the first one missing.
    EXPECT_EQ(report.find("llm 700\n"), std::string::npos);
    EXPECT_NE(report.find("llm 701\n"), std::string::npos);
    EXPECT_TRUE(report.ends_with("llm 1000\n"));  // no empty line after the final line feed
    EXPECT_NE(report.find("agent 10\n\n--- bad.log"), std::string::npos);
}

TEST(DiagnosticsReport, MasksSecretsInLogLinesAndKnownValuesAnywhere) {
    TempDir root;
    // Neither "bus-pass-9" nor "sk-live-42" follows a key name with a separator, so only the list
    // of known values can mask them.
    write(root.path() / "logs" / "agent.log",
          "connect token=abc123\r\nzenoh open user=dev pw is bus-pass-9 here\nkey sk-live-42 in plain text\n");
    const std::string report =
        build_diagnostics_report(root.path(), R"({"note":"sk-live-42"})", {"sk-live-42", "bus-pass-9"});
    // The first line was written with a carriage return, which must not turn up after the mask.
    EXPECT_NE(report.find("connect token=***\n"), std::string::npos);
    EXPECT_NE(report.find("pw is *** here\n"), std::string::npos);
    EXPECT_NE(report.find("key *** in plain text\n"), std::string::npos);
    EXPECT_NE(report.find(R"({"note":"***"})"), std::string::npos);
    EXPECT_EQ(report.find("sk-live-42"), std::string::npos);
    EXPECT_EQ(report.find("bus-pass-9"), std::string::npos);
}

TEST(DiagnosticsReport, MissingLogFolderEndsAfterTheHeader) {
    TempDir root;
    // A root without a logs folder is no error: the heading is still written and nothing follows
    // it.
    EXPECT_EQ(build_diagnostics_report(root.path(), "{}"),
              "Quorvane Qelt diagnostics\nversion 2.0.0 on linux x86_64\n\n== status ==\n{}\n\n== logs ==\n");
}
