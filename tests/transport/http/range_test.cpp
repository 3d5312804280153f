/*
 * Checks how an interrupted download is resumed, from reading a Content-Range header to the
 * replies a server may give to a range request. The parser is tested on plain strings. The resume
 * tests ask a fake server for "/model" from a given offset, with or without a validator, and look
 * at the status, since 206, 200 and 416 each tell the caller something different about the bytes
 * it already holds.
 */
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/fake_http_server.hpp"
#include "transport/http/client.hpp"

namespace asio = boost::asio;
using namespace qelt_core::transport::http;
using qelt_core::Result;
using qelt_test::FakeHttpServer;
using qelt_test::Reply;

namespace {

TEST(HttpRange, ParsesContentRange) {
    struct Case {
        std::string_view text;
        std::optional<ContentRange> range;
    };
    const Case cases[] = {
        {"bytes 0-99/1000", ContentRange{0, 99, 1000}},
        {"bytes 400-999/1000", ContentRange{400, 999, 1000}},
        {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
        {"Bytes 5-9/10", ContentRange{5, 9, 10}},
        {"bytes */1000", std::nullopt},
        {"bytes 9-5/10", std::nullopt},
        {"bytes 0-10/10", std::nullopt},
        {"items 0-1/2", std::nullopt},
        {"bytes 0-x/2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.text), c.range) << c.text;
}

class HttpResumeTest : public ::testing::Test {
protected:
    // The range headers must be set before the request is moved into fetch. Without a validator
    // the server cannot tell whether the resource has changed since the first part was read.
    Result<Response> resume(std::uint64_t offset, std::optional<std::string> validator) {
        Request request("GET", server.url("/model"));
        set_resume_range(request, offset, std::move(validator));
        Client client(io.get_executor());
        std::optional<Result<Response>> result;
        qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> { result = co_await client.fetch(std::move(request)); });
        return std::move(*result);
    }

    asio::io_context io;
    FakeHttpServer server;
};

TEST_F(HttpResumeTest, AskedRangeOfTheSameVersionGivesTheRest) {
    Reply model = Reply::generated(1000);
    model.etag = "\"v1\"";
    server.on("GET", "/model", model);
    auto result = resume(400, "\"v1\"");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, 206u);
    EXPECT_EQ(parse_content_range(*result->headers.get("Content-Range")), (ContentRange{400, 999, 1000}));
    // Bytes 400 to 999 are 600 bytes, and they continue the generated pattern at offset 400
    // instead of starting it again.
    EXPECT_EQ(result->body, qelt_test::generated_bytes(400, 600));
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.headers.get("Range"), "bytes=400-");
    EXPECT_EQ(seen.headers.get("If-Range"), "\"v1\"");
}

TEST_F(HttpResumeTest, AChangedResourceComesWhole) {
    Reply model = Reply::generated(1000);
    model.etag = "\"v2\"";
    server.on("GET", "/model", model);
    // The validator no longer matches the server's "v2", so the range is dropped and all 1000
    // bytes come with status 200. Appending them to the 400 already held would corrupt the result.
    auto result = resume(400, "\"v1\"");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, 200u);
    EXPECT_EQ(result->body, qelt_test::generated_bytes(0, 1000));
}

TEST_F(HttpResumeTest, AServerWithoutRangesSendsEverything) {
    Reply model = Reply::generated(1000);
    model.ranges = false;
    server.on("GET", "/model", model);
    auto result = resume(400, std::nullopt);
    ASSERT_TRUE(result) << result.error().text();
    // A server that ignores ranges also answers 200, so the status alone tells the caller to start
    // over.
    EXPECT_EQ(result->status, 200u);
    EXPECT_EQ(result->body.size(), 1000u);
    EXPECT_FALSE(server.requests().at(0).headers.contains("If-Range"));
}

TEST_F(HttpResumeTest, AnOffsetAtTheEndIsNotSatisfiable) {
    server.on("GET", "/model", Reply::generated(1000));
    // The last valid offset is 999. Asking from 1000 gives 416, which is still a reply and not an
    // error, and its Content-Range carries the full size.
    auto result = resume(1000, std::nullopt);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, 416u);
    EXPECT_EQ(result->headers.get("Content-Range"), "bytes */1000");
}

}  // namespace
