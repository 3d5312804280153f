#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serve/usage.hpp"
#include "support/read_helpers.hpp"

namespace {

using records_test::ErrorCase;
using records_test::kRead;
using records_test::text_error;

TEST(CompletionUsage, Reading) {
    using qelt_core::serve::WithUsage;
    using qelt_core::serve::Usage;
    const ErrorCase cases[] = {
        {R"({"id":"x","choices":[]})", kRead},
        {R"({"usage":null})", kRead},
        {R"([null])", kRead},
        {R"({"usage":{}})", "missing field `prompt_tokens` at line 1 column 11"},
        {R"({"usage":{"prompt_tokens":3}})", "missing field `completion_tokens` at line 1 column 28"},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})", kRead},
        {R"({"usage":{"prompt_tokens":-3,"completion_tokens":4}})",
         "invalid value: integer `-3`, expected u64 at line 1 column 28"},
        {"[]", "invalid length 0, expected struct WithUsage with 1 element at line 1 column 2"},
        {R"({"usage":[1]})", "invalid length 1, expected struct Usage with 2 elements at line 1 column 12"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<WithUsage>(c.text), c.error) << c.text;
    EXPECT_EQ(qelt_core::serve::parse_with_usage(R"({"usage":[3,4]})")->usage, (Usage{3, 4}));
}
TEST(CompletionUsage, AccountingOfFinishedReplies) {
    using qelt_core::serve::extract_usage;
    using qelt_core::serve::UsageCounts;
    struct Case {
        std::string_view body;
        bool streamed;
        UsageCounts counts;
    };
    const Case cases[] = {
        {R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":34}})", false, {12, 34, "usage"}},
        {R"({"choices":[]})", false, {std::nullopt, std::nullopt, "usage"}},
        {"not json", false, {std::nullopt, std::nullopt, "usage"}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} trailing)", false, {std::nullopt, std::nullopt, "usage"}},
        // The last usage-bearing event wins, "[DONE]" after it or not.
        {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
         "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n"
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":9}}\r\n\r\n"
         "data: [DONE]\n\n",
         true, {5, 9, "usage"}},
        // A fragment that mentions usage without the quotes is no candidate.
        {"data: {\"choices\":[{\"delta\":{\"content\":\"usage\"}}]}\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"about usage: none\"}}]}\n",
         true, {std::nullopt, 2, "delta_count"}},
        // Candidates that do not read, or whose usage is null, are passed over.
        {"data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3}}\n"
         "data: {\"usage\":null}\n"
         "data: {\"usage\": broken\n",
         true, {2, 3, "usage"}},
        // Only events that carry generated text count: not the opening one that names the
        // role, not the closing one with the finish reason, not an empty delta or text.
        {"data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null}}]}\n\n"
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n"
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"}}]}\n\n"
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"b\"}}]}\n\n"
         "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
         "data: [DONE]\n\n",
         true, {std::nullopt, 2, "delta_count"}},
        {"data: {\"choices\":[{\"text\":\"x\"}]}\ndata: {\"choices\":[{\"text\":\"\",\"finish_reason\":\"stop\"}]}\n",
         true, {std::nullopt, 1, "delta_count"}},
        {"data: a\ndata: b\ndata: {\"choices\":[]}\ndata: [DONE]\n", true, {std::nullopt, 0, "delta_count"}},
        {"data:\ndata:   \n: comment\nevent: x\ndata:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", true,
         {std::nullopt, 1, "delta_count"}},
        {"", true, {std::nullopt, 0, "delta_count"}},
        {"data:  {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":8}}  ", true, {7, 8, "usage"}},
        // The usage may come first, on the text's first line, with events after it; a line
        // that mentions it twice is still one candidate; one that is no data line is none.
        {"data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":6},\"x\":\"usage\"}\n"
         ": {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n",
         true, {4, 6, "usage"}},
        {": {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\"usage\"",
         true, {std::nullopt, 1, "delta_count"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_usage(c.body, c.streamed), c.counts) << c.body;
}

// The usage is read straight off the text: on every valid document it is what the document
// reader gives, however the document spells it.
TEST(CompletionUsage, ReadWhereItLiesAsTheDocumentGivesIt) {
    using qelt_core::serve::Usage;
    struct Case {
        std::string_view text;
        std::optional<Usage> usage;
    };
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})", Usage{3, 4}},
        // Keys in another order, others among them, values nested inside the usage.
        {R"({"usage":{"total_tokens":7,"completion_tokens":4,"details":{"prompt_tokens":9,"x":[{"a":"}"}]},"prompt_tokens":3}})",
         Usage{3, 4}},
        {R"( { "id" : "x" , "choices" : [ { "usage" : { "prompt_tokens" : 1 , "completion_tokens" : 1 } } ] ,)"
         R"( "usage" : { "prompt_tokens" : 5 , "completion_tokens" : 6 } } )",
         Usage{5, 6}},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"note":"\"usage\":{\"prompt_tokens\":9}"})", Usage{3, 4}},
        {R"({"usage":[3,4]})", Usage{3, 4}},
        {R"([{"prompt_tokens":3,"completion_tokens":4}])", Usage{3, 4}},
        {R"([[3,4]])", Usage{3, 4}},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":18446744073709551615}})", Usage{0, 18446744073709551615u}},
        // Escapes in keys name what they spell.
        {R"({"us\u0061ge":{"prompt_tokens":3,"completion_tokens":4}})", Usage{3, 4}},
        {R"({"usage":{"prompt\u005ftokens":3,"completion_tokens":4}})", Usage{3, 4}},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"completion\u005ftokens":5}})", std::nullopt},
        // Counts the record refuses: fractions, exponents, signs, leading zeros, past 64 bits.
        {R"({"usage":{"prompt_tokens":3.0,"completion_tokens":4}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4e0}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4E1}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":-0,"completion_tokens":4}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":03,"completion_tokens":4}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":18446744073709551616}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":"3","completion_tokens":4}})", std::nullopt},
        // A repeated key, a usage of another type, a usage only deeper down.
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"usage":null})", std::nullopt},
        {R"({"usage":{"prompt_tokens":3,"prompt_tokens":3,"completion_tokens":4}})", std::nullopt},
        {R"({"usage":"prompt_tokens"})", std::nullopt},
        {R"({"usage":[3]})", std::nullopt},
        {R"({"usage":[3,4,5]})", std::nullopt},
        {R"({"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":1}}]})", std::nullopt},
        {R"({"usage":null})", std::nullopt},
        {R"([null])", std::nullopt},
        {R"([{"prompt_tokens":3,"completion_tokens":4},null])", std::nullopt},
        {R"("usage")", std::nullopt},
        // Strings longer than the reader's step, with escaped quotes and backslashes at its edges.
        {R"({"id":"an identifier of thirty-two bytes","usage":{"prompt_tokens":3,"completion_tokens":4}})", Usage{3, 4}},
        {R"({"note":"0123456789abcde\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":9}\\","usage":[3,4]})",
         Usage{3, 4}},
        {R"({"a key longer than sixteen\u0021":1,"usage":[3,4]})", Usage{3, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qelt_core::serve::read_usage(c.text), c.usage) << c.text;
        const auto document = qelt_core::serve::parse_with_usage(c.text);
        EXPECT_EQ(document ? document->usage : std::nullopt, c.usage) << c.text;
    }
    // Broken structure gives nothing, wherever it is.
    const std::string_view broken[] = {
        R"({"usage":{"prompt_tokens":3,"completion_tokens":4})",
        R"({"usage":{"prompt_tokens":3,"completion_tokens":4}} {})",
        R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":[1,2})",
        R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":"open})",
        R"({"usage":{"prompt_tokens":3,"completion_tokens":4} "x":1})",
        R"({"usage":{"prompt_tokens":3,"completion_tokens":4},})",
        R"({"usage":{"prompt_tokens":3 "completion_tokens":4}})",
        R"({"usage":{"prompt_tokens":3,"completion_tokens":4}"\)",
        R"({"usage" {"prompt_tokens":3,"completion_tokens":4}})",
        R"({"usage":nul})",
        R"({"usage":[3,4],"x":"0123456789abcdefghij\"})",
        R"({"usage":[3,4],"x":"0123456789abcdefghijklmnopqrstuv\)",
        "",
    };
    for (const auto text : broken) EXPECT_EQ(qelt_core::serve::read_usage(text), std::nullopt) << text;
}

// An event is read as its document would be: all of its text valid (nesting included), a
// repeated key counting as its last repeat.
TEST(CompletionUsage, AnEventCarriesTextAsItsDocumentSays) {
    const std::string deep_tail = std::string(200, '[') + std::string(200, ']');
    const std::string nested_tail = std::string(100, '[') + std::string(100, ']');
    const std::string with_text = R"({"choices":[{"delta":{"content":"a"}}])";
    struct Case {
        std::string data;
        bool carries;
    };
    const std::vector<Case> cases = {
        {with_text + "}", true},
        {R"({"choices":[{"delta":{"content":"\u00e9"}}]})", true},
        {R"({"choices":[{"delta":"a"},{"text":"b"}]})", true},
        {R"({"choices":[{"delta":{"content":["a"]}},{"delta":{}}]})", false},
        {R"({"choices":[["a"]]})", false},
        {R"({"choices":{"delta":{"content":"a"}}})", false},
        {R"([{"choices":[{"text":"a"}]}])", false},
        // The last of a repeated key counts.
        {with_text + R"(,"choices":[]})", false},
        {R"({"choices":[],"choices":[{"text":"x"}]})", true},
        {R"({"choices":[{"delta":{"content":"a","content":""}}]})", false},
        {R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", false},
        {R"({"choices":[{"text":"","text":"x"}]})", true},
        // Text that is not one valid document carries nothing.
        {with_text + "} x", false},
        {with_text, false},
        {with_text + R"(,"n":01})", false},
        {with_text + R"(,"n":1e5})", true},
        {R"({"choices":[{"delta":{"content":"a)" "\xff" R"("}}]})", false},
        {with_text + R"(,"x":)" + nested_tail + "}", true},
        {with_text + R"(,"x":)" + deep_tail + "}", false},
        // An engine's event as it writes it, every kind of value beside the text.
        {R"( {"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":"x"},"logprobs":null,)"
         R"("finish_reason":null}],"created":-1.25,"ok":true,"no":false,"list":[0,[2,{"a":-0}],{}],"e":[]} )",
         true},
        {R"({"choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":"stop"}]})", false},
        {R"({"choices":[{"delta":{"content":"a)" "\x7f" R"("}}]})", true},
        {R"({"choices":[{"delta":{"content":"a\"b"}}]})", true},
        {R"({"choices":[{"delta":{"content":"a)" "\t" R"(b"}}]})", false},
        {with_text + R"(,"n":1.})", false},
        {with_text + R"(,"n":-})", false},
        {with_text + R"(,"n":.5})", false},
        {with_text + R"(,"ok":tru})", false},
        {with_text + R"(,"ok":truex})", false},
        {with_text + R"(,"n":12345678901234567890.5})", true},
        {with_text + R"(,"x":[1,}])", false},
        {with_text + R"(,})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qelt_core::serve::event_carries_text(c.data), c.carries) << c.data;
}

}  // namespace
