/*
 * Compares two ways of getting the request fields: scan_request_fields works on the raw text,
 * while request_fields works on the document from parse_json. For each body both must accept or
 * both refuse, and accepted bodies must give equal fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "serve/request_fields.hpp"

namespace {

namespace serve = qelt_core::serve;

// Read off the text, the fields are what the parsed document gives, and a text the document
// reader refuses gives none.
TEST(RequestFields, ReadOffTheTextTheyAreWhatTheParsedDocumentGives) {
    // The accepted bodies cover repeated keys, wrong types, escapes and documents that are not
    // objects. Some refused ones have their error outside the wanted fields, so the scan must
    // check the whole text.
    const std::vector<std::string> bodies = {
        R"({"model":"qwen","stream":true,"messages":[{"role":"user","content":"héllo"},{"content":"ab"}]})",
        R"({"model":"q\u00e9n","messages":[{"content":"a\nb\ud83d\ude00"}],"prompt":"xyz"})",
        R"({"messages":[{"content":[{"type":"text","text":"x"}]},"plain",{"content":3}],"stream":"yes"})",
        R"({"model":"first","model":"last","stream":true,"stream":false,"prompt":"ab","prompt":1})",
        R"({"messages":[{"content":"abc","content":"z"}],"messages":[{"content":"de"}]})",
        R"({"tools":[{"a":{"b":[1,2.5e3,-0.1,null,true,false,"s"]}}],"model":7,"stream":null})",
        R"(  {"model" : "m" , "messages" : [ ] }  )",
        R"([{"model":"in a list"}])",
        R"("text")",
        R"({})",
        // Refused by the reader: each must give none.
        R"({"model":"qwen",})",
        R"({"model":"qwen"} trailing)",
        R"({"model":"qwen")",
        R"({"stream":tru})",
        R"({"messages":[{"content":"a"},]})",
        "{\"model\":\"\xff\"}",
        "{\"other\":\"\xc3\"}",
        R"({"model":"bad \x escape"})",
        "",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        const auto scanned = serve::scan_request_fields(body);
        const auto parsed = qelt_core::json::parse_json(body);
        // Stopping here on a mismatch keeps the comparison below from reading an empty result.
        ASSERT_EQ(scanned.has_value(), parsed.has_value());
        if (parsed) {
            EXPECT_EQ(*scanned, serve::request_fields(*parsed));
        }
    }
    const auto fields = serve::scan_request_fields(bodies[0]);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->model, "qwen");
    EXPECT_TRUE(fields->stream);
    // Characters are counted, not bytes: "héllo" gives 5 though it takes 6 bytes in UTF-8, and
    // "ab" adds 2. This relies on that body staying first in the list.
    EXPECT_EQ(fields->prompt_chars, 7u);
}

}  // namespace
