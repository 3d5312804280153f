/*
 * Tests the smaller records inside a status snapshot, each read and written on its own: engine,
 * GPU, model and progress. They share the reader's conventions, so a record can be given as an
 * object or as an array in field order, and a fault reports the position reached. The main
 * difference between the records is what happens to an empty field: it may be required, written as
 * null or left out, and the exact texts here fix which applies.
 */
#include <gtest/gtest.h>

#include <string>

#include "status/status_record.hpp"
#include "support/read_outcome.hpp"

namespace {

using qelt_core::status::EngineHealth;
using qelt_core::status::GpuView;
using qelt_core::status::ModelView;
using qelt_core::status::ProgressView;
namespace json = qelt_core::json;

using records_test::read_error;

TEST(EngineHealthRecord, ContextsAreOrderedAndLeftOutWhenEmpty) {
    // Repeated keys in a map are not a fault, unlike repeated record fields: the later `b`
    // replaces the earlier one, leaving 3. The result is written in key order, whatever order it
    // was read in.
    auto read = json::from_json_text<EngineHealth>(R"({"kind":"llm","running":true,"models":[],"contexts":{"b":1,"a":2,"b":3}})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->contexts, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));
    EXPECT_EQ(json::to_compact_json(*read), R"({"kind":"llm","running":true,"models":[],"contexts":{"a":2,"b":3}})");

    // An empty map gets no key in the output, and an array that stops after the models reads back
    // as the same record.
    EngineHealth bare{"stt", false, {"w"}, {}};
    EXPECT_EQ(json::to_compact_json(bare), R"({"kind":"stt","running":false,"models":["w"]})");
    auto three = json::from_json_text<EngineHealth>(R"(["stt",false,["w"]])");
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, bare);
}

TEST(EngineHealthRecord, Faults) {
    // The context sizes are u32, so both -1 and 2^32 are refused, at the last digit of the number.
    // A null map is a fault even though the key may be absent.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"kind":"llm","running":true,"models":[],"contexts":null})",
         "invalid type: null, expected a map at line 1 column 56"},
        {R"({"kind":"llm","running":true,"models":[],"contexts":{"a":-1}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 59"},
        {R"({"kind":"llm","running":true,"models":[],"contexts":{"a":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 67"},
        {R"(["llm",true])", "invalid length 2, expected struct EngineHealth with 10 elements at line 1 column 12"},
        {R"({"kind":"llm","models":[]})", "missing field `running` at line 1 column 26"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(read_error<EngineHealth>(text), error) << text;
    // The helper returns \"read fine\" when there is no error, so this shows that 2^32 - 1 is
    // still accepted.
    EXPECT_EQ(read_error<EngineHealth>(R"({"kind":"llm","running":true,"models":[],"contexts":{"a":4294967295}})"),
              "read fine");
}

TEST(GpuViewRecord, EveryKeyIsRequired) {
    // No field has a default, so an array of three fails at its closing bracket with the count it
    // was given. A number is not converted to text for `device`.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"device":"0","name":"x","total_bytes":1})", "missing field `free_bytes` at line 1 column 41"},
        {R"({"device":0,"name":"x","total_bytes":1,"free_bytes":1})",
         "invalid type: integer `0`, expected a string at line 1 column 11"},
        {R"(["0","x",1])", "invalid length 3, expected struct GpuView with 4 elements at line 1 column 11"},
        {R"("gpu")", "invalid type: string \"gpu\", expected struct GpuView at line 1 column 5"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(read_error<GpuView>(text), error) << text;
}

TEST(ModelViewRecord, WritesNullsAndLeavesOutTheRest) {
    ModelView view;
    view.pipeline_id = "pl";
    view.model_name = "m";
    // Eight of the twelve fields appear. Alias, port, progress and inference are written as null
    // when unset, while context, size_bytes, state and retry_at are dropped.
    EXPECT_EQ(json::to_compact_json(view),
              R"({"pipeline_id":"pl","model_name":"m","alias":null,"installed":false,"serving":false,)"
              R"("port":null,"progress":null,"inference":null})");
}

TEST(ModelViewRecord, ArrayFormAndFaults) {
    // Five elements are the shortest accepted array, because `serving` is the last field that must
    // be given; everything after it is optional.
    auto five = json::from_json_text<ModelView>(R"(["pl","m",null,true,false])");
    ASSERT_TRUE(five) << five.error().text();
    EXPECT_TRUE(five->installed);
    EXPECT_FALSE(five->alias || five->port || five->progress || five->context || five->state || five->inference);

    // With two elements given, the error says length 3: the missing alias is filled in as none,
    // and `installed`, at index 3, is the first that cannot be. A null alias still counts as seen,
    // so a second one is a duplicate. The last case shows a range fault inside the nested progress
    // record, with its column counted from the start of the whole text.
    const std::pair<std::string, std::string> cases[] = {
        {R"(["pl","m"])", "invalid length 3, expected struct ModelView with 12 elements at line 1 column 10"},
        {R"(["pl","m",null])", "invalid length 3, expected struct ModelView with 12 elements at line 1 column 15"},
        {R"(["pl","m",null,true])", "invalid length 4, expected struct ModelView with 12 elements at line 1 column 20"},
        {R"(["pl"])", "invalid length 1, expected struct ModelView with 12 elements at line 1 column 6"},
        {R"({"pipeline_id":"pl","model_name":"m","installed":true,"serving":true,"port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 81"},
        {R"({"pipeline_id":"pl","model_name":"m","alias":null,"alias":"x","installed":true,"serving":true})",
         "duplicate field `alias` at line 1 column 57"},
        {R"({"pipeline_id":"pl","model_name":"m"})", "missing field `installed` at line 1 column 37"},
        {R"({"pipeline_id":"pl","model_name":"m","installed":true,"serving":true,"progress":{"stage":"d","pct":300}})",
         "invalid value: integer `300`, expected u8 at line 1 column 102"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(read_error<ModelView>(text), error) << text;

    // 65535 is the largest port accepted, one below the refused case above. A null `state` reads
    // as unset, although the writer would leave that key out.
    auto port = json::from_json_text<ModelView>(
        R"({"pipeline_id":"pl","model_name":"m","installed":true,"serving":true,"port":65535,"state":null})");
    ASSERT_TRUE(port);
    EXPECT_EQ(port->port, 65535);
}

TEST(ProgressViewRecord, RateAndEstimateAreLeftOutWhenNone) {
    // Stage and percent are written even when the other two are unset, and those two are left out
    // instead of becoming null.
    EXPECT_EQ(json::to_compact_json(ProgressView{"downloading", 40, std::nullopt, std::nullopt}),
              R"({"stage":"downloading","pct":40})");
    // An explicit null and an absent key give the same result: eta_secs is null here and
    // bytes_per_sec is missing, and both end up unset.
    auto read = json::from_json_text<ProgressView>(R"({"stage":"downloading","pct":40,"eta_secs":null})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->bytes_per_sec || read->eta_secs);
    auto two = json::from_json_text<ProgressView>(R"(["downloading",40])");
    ASSERT_TRUE(two);
    // The two-element array must equal the object read above, so trailing elements that are
    // missing count as none. Percent has no such default, and the one-element array below fails.
    EXPECT_EQ(*two, *read);
    EXPECT_EQ(read_error<ProgressView>(R"(["downloading"])"),
              "invalid length 1, expected struct ProgressView with 4 elements at line 1 column 15");
}

}  // namespace
