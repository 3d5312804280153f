/*
 * Checks how a health report and its problem entries pass between JSON text and C++ values, and
 * pins the exact text written. Both records can be read from an object or from an array of their
 * fields in order, and some absent fields take defaults. The fault tables pair a bad text with its
 * full error, position included, so a reader change that moves a column fails here. The last test
 * covers the value form, whose keys are sorted, and the debug text.
 */
#include <gtest/gtest.h>

#include <string>

#include "status/health.hpp"
#include "support/read_outcome.hpp"

namespace {

using qelt_core::status::Health;
using qelt_core::status::Problem;
using qelt_core::status::Severity;
using qelt_core::status::Verdict;
namespace json = qelt_core::json;

using records_test::read_error;

// A default Health is the healthy report. Its two lists are written as [] and not left out, and
// the compact text must read back to an equal value.
TEST(HealthRecord, EmptyReportIsWrittenWithEmptyListsAndReadsBack) {
    const Health healthy;
    EXPECT_EQ(json::to_compact_json(healthy), R"({"verdict":"healthy","conditions":[],"recent":[]})");
    EXPECT_EQ(json::to_indented_json(healthy),
              "{\n  \"verdict\": \"healthy\",\n  \"conditions\": [],\n  \"recent\": []\n}");
    auto back = json::from_json_text<Health>(json::to_compact_json(healthy));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, healthy);
}

TEST(HealthRecord, ReadsItsLenientForms) {
    struct Case {
        std::string text;
        Health health;
    };
    // Absent lists default to empty, and a variant may be a bare string or a one-key object
    // holding null. The unknown key `extra` is skipped along with its nested content. The forms
    // can be mixed: the last case is an array-form report that holds an object-form problem.
    const Case cases[] = {
        {R"({"verdict":"healthy"})", Health{}},
        {R"(["errors"])", Health{Verdict::Errors, {}, {}}},
        {R"({"verdict":{"warnings":null}})", Health{Verdict::Warnings, {}, {}}},
        {R"({"verdict":"errors","extra":[{"a":[1,2]},{}],"recent":[[1,"warning","x"]]})",
         Health{Verdict::Errors, {}, {Problem{1, Severity::Warning, "x", 1}}}},
        {R"(["warnings",["disk low"],[{"at":5,"severity":{"error":null},"message":"m","count":2,"extra":true}]])",
         Health{Verdict::Warnings, {"disk low"}, {Problem{5, Severity::Error, "m", 2}}}},
    };
    for (const auto& c : cases) {
        auto read = json::from_json_text<Health>(c.text);
        // The assert has to come before the dereference below. The streamed error is evaluated
        // only when the read has failed, so asking for it here is fine.
        ASSERT_TRUE(read) << c.text << ": " << read.error().text();
        EXPECT_EQ(*read, c.health) << c.text;
    }
}

TEST(HealthRecord, Faults) {
    // The second `verdict` key spans columns 22 to 30 and is refused at its closing quote, before
    // its value is read. A null list is a fault although an absent one is accepted. Skipped values
    // are still parsed, so the stray brace at column 33 inside `extra` is reported.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "missing field `verdict` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct Health with 3 elements at line 1 column 2"},
        {R"({"verdict":"healthy","verdict":"errors"})", "duplicate field `verdict` at line 1 column 30"},
        {R"({"verdict":"Warnings"})",
         "unknown variant `Warnings`, expected one of `healthy`, `warnings`, `errors` at line 1 column 21"},
        {R"({"verdict":"healthy","conditions":null})",
         "invalid type: null, expected a sequence at line 1 column 38"},
        {R"({"verdict":"healthy","extra":[1,})", "expected value at line 1 column 33"},
        {"true", "invalid type: boolean `true`, expected struct Health at line 1 column 4"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(read_error<Health>(text), error) << text;
}

TEST(ProblemRecord, CountDefaultsToOneAndIsAlwaysWritten) {
    auto read = json::from_json_text<Problem>(R"({"at":1,"severity":"error","message":"x"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->count, 1u);
    EXPECT_EQ(json::to_compact_json(*read), R"({"at":1,"severity":"error","message":"x","count":1})");
    auto array = json::from_json_text<Problem>(R"([1,"warning","x"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->count, 1u);
    // 4294967295 is 2^32 - 1, the largest count a u32 holds; the fault table below refuses the
    // next integer. Zero and an empty message are ordinary values.
    auto edges = json::from_json_text<Problem>(R"({"at":0,"severity":"warning","message":"","count":4294967295})");
    ASSERT_TRUE(edges);
    EXPECT_EQ(edges->count, 4294967295u);
}

TEST(ProblemRecord, Faults) {
    // When several fields are missing, the error names `at`, the first in field order. A short
    // array fails at its closing bracket, but a fifth element fails at its own first byte, column
    // 20. A null severity is a syntax fault at the `n`, unlike a null list, which is a type fault
    // placed at its last byte.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"message":"x"})", "missing field `at` at line 1 column 15"},
        {R"({"message":"x","severity":"error"})", "missing field `at` at line 1 column 34"},
        {R"({"at":1,"at":2,"severity":"error","message":"x"})", "duplicate field `at` at line 1 column 12"},
        {R"([1,"warning"])", "invalid length 2, expected struct Problem with 4 elements at line 1 column 13"},
        {R"([1,"warning","x",1,2])", "trailing characters at line 1 column 20"},
        {R"({"at":1,"severity":"fatal","message":"x"})",
         "unknown variant `fatal`, expected `warning` or `error` at line 1 column 26"},
        {R"({"at":1,"severity":{"error":1},"message":"x"})",
         "invalid type: integer `1`, expected unit at line 1 column 29"},
        {R"({"at":1,"severity":null,"message":"x"})", "expected value at line 1 column 20"},
        {R"({"at":1,"severity":"error","message":"x","count":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 59"},
        {R"({"at":1.5,"severity":"error","message":"x"})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
        {R"({"at":-1,"severity":"error","message":"x"})",
         "invalid value: integer `-1`, expected u64 at line 1 column 8"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(read_error<Problem>(text), error) << text;
}

TEST(HealthRecord, ValueFormAndDebug) {
    const Health health{Verdict::Warnings, {"c"}, {Problem{7, Severity::Warning, "m \"q\"", 2}}};
    // Going through a json::Value sorts the keys at both levels, so `count` precedes `message`;
    // the direct writer keeps field order instead.
    EXPECT_EQ(json::to_compact_json(json::to_json_value(health)),
              R"({"conditions":["c"],"recent":[{"at":7,"count":2,"message":"m \"q\"","severity":"warning"}],)"
              R"("verdict":"warnings"})");
    // Debug text keeps field order and shows variants by their capitalised names, with quotes
    // inside strings escaped.
    EXPECT_EQ(qelt_core::status::format_health_debug(health),
              R"(Health { verdict: Warnings, conditions: ["c"], recent: [Problem { at: 7, severity: Warning, )"
              R"(message: "m \"q\"", count: 2 }] })");
    EXPECT_EQ(qelt_core::status::display_name(Verdict::Errors), "Errors");
    EXPECT_EQ(qelt_core::status::display_name(Severity::Error), "Error");
}

}  // namespace
