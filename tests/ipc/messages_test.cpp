/*
 * Pins the JSON text that IPC requests and responses are read from and written to, including the
 * exact wording and position of each refusal. Two overloads of one writing helper and two error
 * helpers turn library results into plain strings, so the tests are mostly tables of input and
 * expected text. Requests are checked for reading, refusing, replying to an unreadable line and
 * writing. Responses are checked by a round trip, by refusals and by their debug rendering. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "ipc/messages.hpp"
#include "support/read_outcome.hpp"

namespace {

using qelt_core::ipc::Request;
using qelt_core::ipc::Response;
using qelt_core::status::StatusSnapshot;
namespace request = qelt_core::ipc::request;
namespace ipc = qelt_core::ipc;
namespace status = qelt_core::status;

// Reduces a parse result to one string, so that a table row can compare a whole refusal, position
// included, by plain equality.
std::string request_error(std::string_view line) { return records_test::read_outcome(ipc::parse_ipc_request(line)); }

std::string response_error(std::string_view line) { return records_test::read_outcome(ipc::parse_ipc_response(line)); }

// The writer fills a string passed by reference; starting from an empty one means the result holds
// nothing but this message.
std::string written(const Request& request) {
    std::string out;
    ipc::write_ipc_request(request, out);
    return out;
}

std::string written(const Response& response) {
    std::string out;
    ipc::write_ipc_response(response, out);
    return out;
}

TEST(IpcRequest, ReadsBothFormsOfEveryVariant) {
    struct Case {
        std::string line;
        Request request;
    };
    // A variant without data is read from a bare string or from a one-key object holding null. One
    // with data takes an object, whose keys may come in any order and may include unknown ones
    // such as `extra`, or an array in fixed order, `pipeline_id` before `serve`. Blanks around
    // tokens and a trailing "\r\n" are accepted.
    const Case cases[] = {
        {R"("Status")", request::Status{}},
        {R"({"Status":null})", request::Status{}},
        {" { \"Status\" \t: null } \r\n", request::Status{}},
        {R"("UpdateNow")", request::UpdateNow{}},
        {R"({"UpdateApply":null})", request::UpdateApply{}},
        {R"("Reload"   )", request::Reload{}},
        {R"("Shutdown")", request::Shutdown{}},
        {R"({"SetServing":{"serve":true,"pipeline_id":"pl-7","extra":[1,{"a":2}]}})", request::SetServing{"pl-7", true}},
        {R"({"SetServing":["pl-7",false]})", request::SetServing{"pl-7", false}},
        {R"({"RemoveModel":{"pipeline_id":"pl-7"}})", request::RemoveModel{"pl-7"}},
        {R"({"RemoveModel":["pl-7"]})", request::RemoveModel{"pl-7"}},
    };
    for (const auto& c : cases) {
        auto read = ipc::parse_ipc_request(c.line);
        // Stops the test on a refusal, because the next line dereferences the result.
        ASSERT_TRUE(read) << c.line << ": " << read.error().text();
        EXPECT_EQ(*read, c.request) << c.line;
    }
}

TEST(IpcRequest, RefusalsCarryTheirPosition) {
    // Columns count the bytes read so far, so empty input gives column 0. An unknown name is
    // refused once its closing quote is read: `"status"` is 8 bytes long, hence column 8. A
    // repeated key is likewise refused at the end of the key, before its value: the second `serve`
    // fills bytes 50 to 56. An array that is too short is refused at its closing bracket, one that
    // is too long at the first extra element.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]", "expected value at line 1 column 1"},
        {"hello", "expected value at line 1 column 1"},
        {"null", "expected value at line 1 column 1"},
        {R"("status")",
         "unknown variant `status`, expected one of `Status`, `UpdateNow`, `UpdateApply`, `Reload`, `Shutdown`, "
         "`SetServing`, `RemoveModel` at line 1 column 8"},
        {R"("SetServing")", "invalid type: unit variant, expected struct variant at line 1 column 12"},
        {R"({"SetServing":["pl-7"]})",
         "invalid length 1, expected struct variant Request::SetServing with 2 elements at line 1 column 22"},
        {R"({"SetServing":["pl-7",true,1]})", "trailing characters at line 1 column 28"},
        {R"({"SetServing":{"pipeline_id":"pl-7","serve":true,"serve":false}})",
         "duplicate field `serve` at line 1 column 56"},
        {R"({"SetServing":{"pipeline_id":"pl-7","serve":"yes"}})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 49"},
        {R"({"SetServing":"pl-7"})",
         "invalid type: string \"pl-7\", expected struct variant Request::SetServing at line 1 column 20"},
        {R"({"RemoveModel":{}})", "missing field `pipeline_id` at line 1 column 17"},
        {R"({"RemoveModel":[]})",
         "invalid length 0, expected struct variant Request::RemoveModel with 1 element at line 1 column 17"},
        // A syntax error counts its offending byte as read: here the comma before the second member.
        {R"({"Status":null,"Reload":null})", "expected value at line 1 column 15"},
        {R"({"Status":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
        {R"({"Status":null)", "EOF while parsing an object at line 1 column 14"},
        {R"({})", "expected value at line 1 column 2"},
        {R"({1:null})", "key must be a string at line 1 column 2"},
        {R"({"Status" null})", "expected `:` at line 1 column 11"},
        {R"("Reload"x)", "trailing characters at line 1 column 9"},
    };
    for (const auto& [line, error] : cases) EXPECT_EQ(request_error(line), error) << line;
}

TEST(IpcRequest, UnreadableLineIsAnsweredWithItsReadingError) {
    // In the last row the first string takes 8 bytes and the blank is the ninth, so the second
    // string starts at column 10. One line carries one request.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", R"({"Err":"expected value at line 1 column 1"})"},
        {"", R"({"Err":"EOF while parsing a value at line 1 column 0"})"},
        {"status please", R"({"Err":"expected value at line 1 column 1"})"},
        {R"("Reload" "Reload")", R"({"Err":"trailing characters at line 1 column 10"})"},
    };
    for (const auto& [line, reply] : cases) {
        auto read = ipc::parse_ipc_request(line);
        ASSERT_FALSE(read) << line;
        // The parse error itself is turned into the reply, so the sender gets back the same text
        // and position the parser produced, wrapped as an `Err` response.
        EXPECT_EQ(written(ipc::reply_to_unreadable_request(read.error())), reply) << line;
    }
}

// Reading accepts several forms, but writing uses one: a bare string for a variant without data,
// otherwise an object with `pipeline_id` first and no blanks. Quotes inside a value come out
// escaped.
TEST(IpcRequest, WrittenCompact) {
    EXPECT_EQ(written(request::Status{}), R"("Status")");
    EXPECT_EQ(written(request::UpdateNow{}), R"("UpdateNow")");
    EXPECT_EQ(written(request::UpdateApply{}), R"("UpdateApply")");
    EXPECT_EQ(written(request::Reload{}), R"("Reload")");
    EXPECT_EQ(written(request::Shutdown{}), R"("Shutdown")");
    EXPECT_EQ(written(request::SetServing{"pl-7", false}), R"({"SetServing":{"pipeline_id":"pl-7","serve":false}})");
    EXPECT_EQ(written(request::RemoveModel{"pl \"7\""}), R"({"RemoveModel":{"pipeline_id":"pl \"7\""}})");
}

TEST(IpcResponse, RoundTripsAndStaysOnOneLine) {
    StatusSnapshot snapshot;
    snapshot.version = "2.0.0";
    // Line breaks inside values must be written as the two characters `\n`; a raw one would cut
    // the message in two for a reader that takes a line at a time.
    snapshot.hostname = "line\nbreak";
    const Response replies[] = {Response::ok(), Response::err("channel closed"), Response::err("two\nlines"),
                                Response::status(snapshot)};
    for (const auto& reply : replies) {
        const std::string line = written(reply);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // The added newline stands for the end of a line as a reader may hand it over, and parsing
        // has to tolerate it.
        auto back = ipc::parse_ipc_response(line + "\n");
        ASSERT_TRUE(back) << line << ": " << back.error().text();
        EXPECT_EQ(*back, reply);
    }
    EXPECT_EQ(written(Response::ok()), R"("Ok")");
    EXPECT_EQ(written(Response::err("two\nlines")), R"({"Err":"two\nlines"})");
    // `rfind` with start 0 can match only at the beginning, so this is a prefix test that leaves
    // the rest of the snapshot open. The edition was not set above and comes from the snapshot's
    // own default.
    EXPECT_EQ(written(Response::status(snapshot)).rfind(R"({"Status":{"version":"2.0.0","edition":"headless",)", 0), 0u);
}

TEST(IpcResponse, ReadsAndRefuses) {
    auto ok = ipc::parse_ipc_response(R"({"Ok":null})");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->is_ok());
    // Only three keys are given, so the snapshot's other fields may be absent; the table below
    // shows that `engines` may not.
    auto status = ipc::parse_ipc_response(R"({"Status":{"version":"2.0.0","phase":"deploying","engines":[]}})");
    ASSERT_TRUE(status) << status.error().text();
    ASSERT_NE(status->snapshot(), nullptr);
    // The local variable `status` does not get in the way of the namespace alias: a name before
    // `::` is looked up only among namespaces, types and templates.
    EXPECT_EQ(status->snapshot()->phase, status::AgentPhase::Deploying);

    // `Err` and `Status` carry data, so their bare names are refused, whereas `Ok` may be bare or
    // hold null. In the array row one element is given, yet the length reported is 2: position 1
    // may be missing, and position 2 is the first that may not.
    const std::pair<std::string, std::string> cases[] = {
        {R"("Err")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
        {R"("Status")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
        {R"("Fine")", "unknown variant `Fine`, expected one of `Status`, `Ok`, `Err` at line 1 column 6"},
        {R"({"Err":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"Ok":false})", "invalid type: boolean `false`, expected unit at line 1 column 11"},
        {R"({"Status":{"version":"2.0.0","phase":"idle"}})", "missing field `engines` at line 1 column 44"},
        {R"({"Status":["2.0.0"]})",
         "invalid length 2, expected struct StatusSnapshot with 14 elements at line 1 column 19"},
        {R"("Ok" "Ok")", "trailing characters at line 1 column 6"},
    };
    for (const auto& [line, error] : cases) EXPECT_EQ(response_error(line), error) << line;
}

TEST(IpcResponse, DebugRenderingNamesTheVariant) {
    EXPECT_EQ(ipc::format_response_debug(Response::ok()), "Ok");
    // The input is a raw literal with two quotes and one backslash, and each of the three gains a
    // backslash in the rendering.
    EXPECT_EQ(ipc::format_response_debug(Response::err(R"(say "hi" \ now)")), R"(Err("say \"hi\" \\ now"))");
    StatusSnapshot snapshot;
    snapshot.version = "2.0.0";
    snapshot.phase = status::AgentPhase::Serving;
    const std::string debug = ipc::format_response_debug(Response::status(snapshot));
    EXPECT_EQ(debug.rfind("Status(StatusSnapshot { version: \"2.0.0\", edition: \"headless\", phase: Serving,", 0), 0u)
        << debug;
    // Together with the prefix above, this checks that the variant's parentheses enclose the
    // snapshot without pinning the fields between.
    EXPECT_EQ(debug.back(), ')');
}

}  // namespace
