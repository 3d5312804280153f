/*
 * Fixes the JSON form of the update journal and the way it is kept in a file. Writing gives one
 * indented layout, while reading accepts several forms and reports the first problem with its
 * position. The file functions build on this: loading turns an absent, unreadable or malformed
 * file into no journal, and saving reports an I/O error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/read_helpers.hpp"
#include "support/temp_dir.hpp"
#include "update/journal.hpp"

namespace {

using namespace qelt_core::update;
using records_test::ErrorCase;
using records_test::kRead;
using records_test::text_error;

TEST(UpdateJournal, StagedJournalIsFourIndentedLines) {
    const Journal journal{"2.0.0", "2.1.0", UpdatePhase::Pending, 0};
    const std::string text = write_journal(journal);
    EXPECT_EQ(text, "{\n  \"from\": \"2.0.0\",\n  \"to\": \"2.1.0\",\n  \"phase\": \"pending\",\n  \"attempts\": 0\n}");
    EXPECT_EQ(parse_journal(text), journal);
    EXPECT_EQ(write_journal({"2.0.0", "2.1.0", UpdatePhase::RolledBack, 4}),
              "{\n  \"from\": \"2.0.0\",\n  \"to\": \"2.1.0\",\n  \"phase\": \"rolled_back\",\n  \"attempts\": 4\n}");
}

// The phase may be a plain string or a map with one key and a null value, and the journal may be
// an array in the order from, to, phase, attempts. An unknown field such as note is skipped and is
// gone after the next write.
TEST(UpdateJournal, ReadingForms) {
    auto rolled_back = parse_journal(R"({"from":"2.0.0","to":"2.1.0","phase":{"rolled_back":null},"attempts":4,"note":"x"})");
    ASSERT_TRUE(rolled_back) << rolled_back.error().text();
    EXPECT_EQ(*rolled_back, (Journal{"2.0.0", "2.1.0", UpdatePhase::RolledBack, 4}));
    EXPECT_EQ(write_journal(*rolled_back).find("note"), std::string::npos);

    EXPECT_EQ(parse_journal(R"(["2.0.0","2.1.0","pending",1])"), (Journal{"2.0.0", "2.1.0", UpdatePhase::Pending, 1}));
    EXPECT_EQ(journal_from_value(records_test::parsed(R"({"from":"a","to":"b","phase":"pending","attempts":0})")),
              (Journal{"a", "b", UpdatePhase::Pending, 0}));
    // A value that is already parsed has no text position, so this error ends without a line and
    // column.
    EXPECT_EQ(journal_from_value(records_test::parsed(R"({"from":"a","to":"b","phase":{},"attempts":0})")).error().text(),
              "invalid value: map, expected map with a single key");
}

// The column is where reading stopped. A missing field shows only at the closing brace, hence
// column 42 in the second case, while a repeated key is refused at its closing quote, column 18,
// before its value is read. 4294967296 is one more than a u32 can hold.
TEST(UpdateJournal, FailedReads) {
    const ErrorCase cases[] = {
        {"{}", "missing field `from` at line 1 column 2"},
        {R"({"from":"2.0.0","to":"2.1.0","attempts":0})", "missing field `phase` at line 1 column 42"},
        {R"(["2.0.0","2.1.0","pending"])", "invalid length 3, expected struct Journal with 4 elements at line 1 column 27"},
        {R"({"phase":"Pending"})", "unknown variant `Pending`, expected `pending` or `rolled_back` at line 1 column 18"},
        {R"({"phase":"rolled-back"})",
         "unknown variant `rolled-back`, expected `pending` or `rolled_back` at line 1 column 22"},
        {R"({"phase":null})", "expected value at line 1 column 10"},
        {R"({"attempts":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {R"({"attempts":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {R"({"attempts":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
        {R"({"from":"a","from":"a"})", "duplicate field `from` at line 1 column 18"},
        {"5", "invalid type: integer `5`, expected struct Journal at line 1 column 1"},
        {R"(["a","b","pending",0] ["a"])", "trailing characters at line 1 column 23"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Journal>(c.text), c.error) << c.text;
}

TEST(UpdateJournalFile, SavedFileReadsBackAndFollowsTheUmask) {
    qelt_test::TempDir dir;
    const auto path = dir.path() / "state" / "update.json";
    const Journal journal{"2.0.0", "2.1.0", UpdatePhase::Pending, 2};
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test. With 022, a file created as 0666 ends up as 0644.
    const mode_t old_mask = ::umask(022);
    const auto saved = save_journal_file(path, journal, false);
    ::umask(old_mask);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(load_journal_file(path), journal);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Saving over the existing 0644 file with true must narrow it to 0600.
    ASSERT_TRUE(save_journal_file(path, journal, true));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UpdateJournalFile, MissingOrUnreadableFilesAreNoJournal) {
    qelt_test::TempDir dir;
    EXPECT_EQ(load_journal_file(dir.path() / "absent.json"), std::nullopt);
    EXPECT_EQ(load_journal_file(dir.path()), std::nullopt);  // a directory
    const auto bad = dir.path() / "update.json";
    // Valid JSON, but without a phase: an incomplete journal counts as none, just like an absent
    // one.
    std::ofstream(bad) << R"({"from":"2.0.0","to":"2.1.0","attempts":0})";
    EXPECT_EQ(load_journal_file(bad), std::nullopt);
}

// A regular file takes the place of the parent directory, so the save fails whatever rights the
// test runs with.
TEST(UpdateJournalFile, AFailedSaveIsAnIoError) {
    qelt_test::TempDir dir;
    const auto blocker = dir.path() / "state";
    std::ofstream(blocker) << "a file where the directory should be";
    const auto saved = save_journal_file(blocker / "update.json", {"a", "b", UpdatePhase::Pending, 0}, false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), qelt_core::ErrorKind::Io);
}

}  // namespace
