/*
 * Pins how long tool output is shortened, first on plain strings and then inside chat requests.
 * compact_tool_output edits its argument in place and returns true when it did; otherwise the text
 * is unchanged. Texts up to 1024 bytes are left alone. Beyond that the kind of text picks one
 * rule, for diffs, search matches, many lines or sheer bytes, and a diff or match list within its
 * own limit stays whole even if the lines rule would cut it. compact_chat_request applies the same
 * shortening to the tool outputs of a body and returns a new body with its serialised bytes.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.hpp"
#include "routing/compact.hpp"

namespace {

using namespace qelt_core;
using namespace qelt_core::routing;

// Numbers are padded to two digits so that lines have equal length up to 99. The last line gets
// the ending too.
std::string numbered_lines(int count, std::string_view stem = "line", std::string_view ending = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += fmt::format("{} {:02}{}", stem, i, ending);
    return text;
}

// Puts line feeds between the parts and none at the end. An empty part at the front adds no
// separator, so the lists passed here start with a non-empty line.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '\n';
        out += part;
    }
    return out;
}

// Builds a diff of four-line hunks. Hunk i sits at line i * 10, so a test can find the sixteenth
// by its "@@ -160,7" header. Without the git header the two file header lines remain.
std::string diff_with_hunks(int hunks, bool git_header = true) {
    std::string text = git_header ? "diff --git a/x.c b/x.c\n" : "";
    text += "--- a/x.c\n+++ b/x.c\n";
    for (int i = 1; i <= hunks; ++i)
        text += fmt::format("@@ -{0},7 +{0},7 @@\n context line for hunk {0}\n-old {0}\n+new {0}\n", i * 10);
    return text;
}

TEST(MatchLine, PathColonNumberColon) {
    struct Case {
        std::string_view line;
        bool match;
    };
    // The first colon ends the path and digits alone must follow up to the next colon. That rules
    // out C:\x:3:y, where "\x" follows the first colon, and a:-1:t for its sign. The path may not
    // be empty, but the text after the second colon may.
    for (const Case c : {Case{"src/a.c:12:int x;", true}, Case{"a:1:", true}, Case{"C:\\x:3:y", false},
                         Case{":12:text", false}, Case{"a::text", false}, Case{"a:12", false}, Case{"a:1x:t", false},
                         Case{"a:-1:t", false}, Case{"plain text", false}})
        EXPECT_EQ(is_match_line(c.line), c.match) << c.line;
}

TEST(CompactToolOutput, SizeThresholdAndLinesRule) {
    std::string exactly(1024, 'x');
    // With 49 lines the text is past the 45 that the lines rule keeps, so it is the size of
    // exactly 1024 bytes that leaves it alone.
    for (std::size_t i = 20; i < exactly.size(); i += 21) exactly[i] = '\n';  // ~49 short lines
    std::string untouched = exactly;
    EXPECT_FALSE(compact_tool_output(untouched));
    EXPECT_EQ(untouched, exactly);

    // 50 lines, just over 1024 bytes: first 30, marker counting 5, last 15.
    std::string text;
    std::vector<std::string> lines;
    for (int i = 1; i <= 50; ++i) lines.push_back(fmt::format("{:02}", i) + std::string(17, 'a'));
    text = join(lines) + "\n";
    // Fifty lines of 19 characters and their line feeds make 1000 bytes, so 25 are added in front
    // to pass the threshold by one. The first expected line is then taken again from the padded
    // text.
    text.insert(0, std::string(1025 - text.size(), 'p'));
    lines[0] = text.substr(0, text.find('\n'));
    ASSERT_EQ(text.size(), 1025u);
    ASSERT_TRUE(compact_tool_output(text));
    // The final line feed neither counts as a 51st line nor survives: 30 + 5 + 15 = 50.
    EXPECT_EQ(text, join({lines.begin(), lines.begin() + 30}) + "\n... [5 lines omitted] ...\n" +
                        join({lines.end() - 15, lines.end()}));
}

TEST(CompactToolOutput, CrLfLinesComeOutWithLineFeeds) {
    std::string text = numbered_lines(60, std::string(20, 'w'), "\r\n");
    ASSERT_TRUE(compact_tool_output(text));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_TRUE(text.starts_with(std::string(20, 'w') + " 01\n"));
    // 60 lines less the 30 first and 15 last leave 15 omitted.
    EXPECT_NE(text.find("\n... [15 lines omitted] ...\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with(std::string(20, 'w') + " 60"));
}

TEST(CompactToolOutput, DiffRuleKeepsFifteenHunks) {
    std::string twenty = diff_with_hunks(20);
    ASSERT_GT(twenty.size(), 1024u);
    // Everything before the sixteenth hunk is kept, file headers included. The - 1 drops the line
    // feed before that hunk, since the marker brings its own.
    const std::string expected_kept = twenty.substr(0, twenty.find("@@ -160,7") - 1);
    ASSERT_TRUE(compact_tool_output(twenty));
    EXPECT_EQ(twenty, expected_kept + "\n... [5 of 20 hunks omitted] ...");

    // Fifteen hunks: the diff rule decides and keeps it whole, even past the lines rule's size.
    std::string fifteen = diff_with_hunks(15);
    fifteen += numbered_lines(40, "trailing");
    const std::string before = fifteen;
    EXPECT_FALSE(compact_tool_output(fifteen));
    EXPECT_EQ(fifteen, before);

    // Without "diff --git", old and new file headers make it a diff.
    std::string plain = diff_with_hunks(18, false);
    ASSERT_TRUE(compact_tool_output(plain));
    EXPECT_TRUE(plain.ends_with("\n... [3 of 18 hunks omitted] ..."));

    // Hunk headers alone are no diff: the lines rule applies.
    std::string hunks_only = diff_with_hunks(18, false);
    // Cuts the file header lines and leaves 18 hunks of four lines, 72 in all, enough for the
    // lines rule to act.
    hunks_only.erase(0, hunks_only.find("@@"));
    ASSERT_TRUE(compact_tool_output(hunks_only));
    EXPECT_NE(hunks_only.find("lines omitted"), std::string::npos);
}

TEST(CompactToolOutput, MatchesRuleKeepsThirtyMatchLines) {
    std::vector<std::string> lines;
    std::vector<std::string> matches;
    for (int i = 1; i <= 40; ++i) {
        // Every eighth line is no match, which makes 5 of 40 and leaves 35 matches. Such lines
        // vanish from the result and are not part of the omitted count, 35 - 30 = 5.
        if (i % 8 == 0) {
            lines.push_back("-- context, not a match --");
        } else {
            lines.push_back(fmt::format("src/module/file_{:02}.cpp:{}:    auto value = compute({});", i, i * 3, i));
            matches.push_back(lines.back());
        }
    }
    ASSERT_EQ(matches.size(), 35u);
    std::string text = join(lines);
    ASSERT_GT(text.size(), 1024u);
    ASSERT_TRUE(compact_tool_output(text));
    EXPECT_EQ(text, join({matches.begin(), matches.begin() + 30}) + "\n... [5 more matches omitted] ...");

    // Thirty matches: search output that is left whole, even though it has 50 lines.
    std::vector<std::string> few(matches.begin(), matches.begin() + 30);
    for (int i = 0; i < 20; ++i) few.push_back("");
    std::string few_text = join(few);
    ASSERT_GT(few_text.size(), 1024u);
    EXPECT_FALSE(compact_tool_output(few_text));
}

TEST(CompactToolOutput, BytesRuleCutsOnCharacterBoundaries) {
    struct Case {
        const char* name;
        // Zero can stand for none because no case places a character at the very start.
        std::size_t multibyte_at;  // where a 3-byte character starts; 0 for none
        std::size_t head, tail_start;
    };
    // The rule keeps the first 1500 bytes and the last 500 of 3000. A cut that would split a
    // character moves so that the whole character is omitted: at 1499 the head shrinks to 1499, at
    // 2499 the tail starts at 2502. A character starting right at 1500 moves nothing.
    const std::vector<Case> cases{
        {"ascii", 0, 1500, 2500},
        {"char across byte 1500", 1499, 1499, 2500},
        {"char across byte 2500", 2499, 1500, 2502},
        {"char starting at 1500", 1500, 1500, 2500},
    };
    for (const auto& c : cases) {
        std::string text(3000, 'a');
        // Three bytes replace three, so the text stays 3000 bytes long and the expected offsets
        // hold.
        if (c.multibyte_at) text.replace(c.multibyte_at, 3, "\xe2\x82\xac");  // "€"
        const std::string original = text;
        ASSERT_TRUE(compact_tool_output(text)) << c.name;
        EXPECT_EQ(text, original.substr(0, c.head) + fmt::format("\n... [{} bytes omitted] ...\n", c.tail_start - c.head) +
                            original.substr(c.tail_start))
            << c.name;
    }
    // Head and tail together are 1500 + 500 bytes, so at 2000 there is nothing between them to
    // omit.
    std::string two_thousand(2000, 'b');
    EXPECT_FALSE(compact_tool_output(two_thousand));
}

TEST(CompactToolOutput, ReplacedOnlyWhenShorter) {
    // 47 lines of which the 2 left out are short: the marker is longer than what it saves.
    std::vector<std::string> lines;
    // Indexes 30 and 31 are the two lines between the 30 first and 15 last. Leaving them out saves
    // 4 bytes with their line feeds, far less than the marker needs.
    for (int i = 0; i < 47; ++i) lines.push_back(i == 30 || i == 31 ? "x" : std::string(30, 'l'));
    std::string text = join(lines);
    const std::string before = text;
    EXPECT_FALSE(compact_tool_output(text));
    EXPECT_EQ(text, before);
}

// 80 lines of 34 bytes, 2720 in all, so the lines rule is certain to shorten it.
std::string long_output() { return numbered_lines(80, std::string(30, 'o')); }

TEST(CompactChatRequest, CompactsOnlyToolOutputs) {
    const std::string output = long_output();
    // The expected text comes from the string function itself, so this test checks which places
    // are compacted and not how.
    std::string compacted = output;
    ASSERT_TRUE(compact_tool_output(compacted));

    json::Value body = json::Object{
        {"model", "m"},
        {"messages",
         json::Value::Array{
             json::Object{{"role", "user"}, {"content", output}},
             json::Object{{"role", "tool"}, {"content", output}},
             json::Object{{"role", "tool"},
                          {"content", json::Value::Array{json::Object{{"type", "text"}, {"text", output}},
                                                         json::Object{{"type", "image"}, {"text", output}}}}},
             json::Object{{"role", "user"},
                          {"content", json::Value::Array{
                                          json::Object{{"type", "text"}, {"text", output}},
                                          json::Object{{"type", "tool_result"}, {"content", output}},
                                          json::Object{{"type", "tool_result"},
                                                       {"content", json::Value::Array{json::Object{{"type", "text"},
                                                                                                   {"text", output}},
                                                                                      json::Value(output)}}}}}},
             json::Value("not an object"),
             json::Object{{"content", output}},
         }}};
    const std::string received = json::to_compact_json(body);
    auto result = compact_chat_request(body, received.size());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bytes, json::to_compact_json(result->body));
    const auto& messages = *result->body.as_object()->find("messages")->as_array();
    // Follows a path from a value to a string: a step starting with a digit is an array index, any
    // other an object key. The steps are not checked, so the path must exist in the body.
    auto text_at = [](const json::Value& v, std::initializer_list<std::string_view> path) {
        const json::Value* at = &v;
        for (auto step : path) {
            if (!step.empty() && std::isdigit(static_cast<unsigned char>(step[0])))
                at = &(*at->as_array())[static_cast<std::size_t>(std::stoi(std::string(step)))];
            else
                at = at->as_object()->find(step);
        }
        return *at->as_string();
    };
    EXPECT_EQ(text_at(messages[0], {"content"}), output);
    EXPECT_EQ(text_at(messages[1], {"content"}), compacted);
    EXPECT_EQ(text_at(messages[2], {"content", "0", "text"}), compacted);
    // In a tool message's list just the parts of type text are compacted; the image part keeps its
    // text field as it was.
    EXPECT_EQ(text_at(messages[2], {"content", "1", "text"}), output);
    EXPECT_EQ(text_at(messages[3], {"content", "0", "text"}), output);
    // A tool_result inside a user message counts as tool output, both as a plain string and as a
    // list of text parts, while the user's own text beside it stays.
    EXPECT_EQ(text_at(messages[3], {"content", "1", "content"}), compacted);
    EXPECT_EQ(text_at(messages[3], {"content", "2", "content", "0", "text"}), compacted);
    // A bare string in the tool_result list is not a text part, so it stays long.
    EXPECT_EQ(*(*messages[3].as_object()->find("content")->as_array())[2].as_object()->find("content")->as_array()->at(1).as_string(),
              output);
    // Without a role the message is not taken for tool output.
    EXPECT_EQ(text_at(messages[5], {"content"}), output);
    // The caller's body is untouched.
    EXPECT_EQ(json::to_compact_json(body), received);
}

TEST(CompactChatRequest, NothingReturnedWithoutAGain) {
    const std::string output = long_output();
    json::Value tool_body =
        json::Object{{"messages", json::Value::Array{json::Object{{"role", "tool"}, {"content", output}}}}};
    const std::string compact = json::to_compact_json(tool_body);
    struct Case {
        const char* name;
        json::Value body;
        // Size of the request as it arrived. The large value rules out the size comparison as the
        // reason for an empty result, so the shape of the body must be.
        std::size_t received;
    };
    const std::vector<Case> cases{
        {"not an object", json::Value::Array{}, 100000},
        {"no messages", json::Object{{"model", "m"}}, 100000},
        {"messages not an array", json::Object{{"messages", "x"}}, 100000},
        {"nothing long", json::Object{{"messages", json::Value::Array{json::Object{{"role", "tool"}, {"content", "short"}}}}},
         100000},
        // As received the body was already smaller than the compacted re-serialisation.
        {"not shorter than received", tool_body, 100},
    };
    for (const auto& c : cases) EXPECT_FALSE(compact_chat_request(c.body, c.received)) << c.name;
    // The same body as in the last case gives a result once the received size is its real one, so
    // the 100 was what held it back there.
    EXPECT_TRUE(compact_chat_request(tool_body, compact.size()));
}

}  // namespace
