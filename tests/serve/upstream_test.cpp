/*
 * Checks how a client request is rewritten for a cloud, local or peer upstream, and how the
 * reply's bytes become one usage sample. forward_upstream takes the request with its parsed body,
 * null when there is none to read, and returns the outgoing request plus a usage context where
 * there is something to account. A ResponseTap holds such a context: observe feeds it pieces of
 * the reply, before_read warns it that the buffer will be reused, and sample or finish gives the
 * result. The tap tests run on a fake clock, so their timings are exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "serve/tap.hpp"
#include "serve/upstream.hpp"
#include "support/fake_clock.hpp"

namespace {

using namespace qelt_core;

// The result is dereferenced unchecked, so the text must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json(text); }

std::string header(const transport::http::Request& request, std::string_view name) {
    const auto value = request.headers.get(name);
    return value ? std::string(*value) : std::string("<none>");
}

std::string body_text(const transport::http::Request& request) {
    if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&request.body)) return **shared;
    if (const auto* text = std::get_if<std::string>(&request.body)) return *text;
    return "<none>";
}

// The fixed "Bearer client" lets a test tell whether the client's own authorization was passed on,
// replaced or dropped.
serve::ForwardRequest client_request(std::string method, std::string body) {
    serve::ForwardRequest request;
    request.method = std::move(method);
    request.path = "/v1/chat/completions";
    request.content_type = "application/json";
    request.authorization = "Bearer client";
    request.body = std::make_shared<const std::string>(std::move(body));
    return request;
}

TEST(PromptCharCount, CountsCharactersOfStringContentsAndThePrompt) {
    // 5 for "héllo" plus 2 for "ab" makes 7: é is two bytes but counts once, and the content given
    // as an array of parts adds nothing.
    EXPECT_EQ(serve::prompt_char_count(parse(R"({"messages":[{"content":"héllo"},{"content":[{"type":"text","text":"x"}]}],"prompt":"ab"})")), 7u);
    // Messages are looked for under an object's key, so a bare array counts 0, as do values of the
    // wrong type below.
    EXPECT_EQ(serve::prompt_char_count(parse(R"([{"content":"abc"}])")), 0u);
    EXPECT_EQ(serve::prompt_char_count(parse(R"({"messages":"abc","prompt":3})")), 0u);
}

TEST(ForwardUpstream, ACloudRequestCarriesTheKeyTheModelAndTheProvidersHeader) {
    const auto* anthropic = routing::find_cloud_provider("anthropic");
    ASSERT_NE(anthropic, nullptr);
    auto channel = std::shared_ptr<serve::ServeSampleChannel>();
    const auto body = parse(R"({"model":"mine","messages":[]})");
    auto call = serve::forward_upstream(client_request("POST", R"({"model":"mine","messages":[]})"), &body,
                                        routing::CloudUpstream{"claude-x", "sk-1", anthropic}, nullptr);
    // The provider's base takes the place of the client's "/v1" prefix, unlike the local and peer
    // URLs, which keep the whole path.
    EXPECT_EQ(call.request.url, std::string(anthropic->api_base) + "/chat/completions");
    EXPECT_EQ(call.request.method, "POST");
    EXPECT_EQ(header(call.request, "Authorization"), "Bearer sk-1");
    EXPECT_EQ(header(call.request, "anthropic-version"), "2023-06-01");
    EXPECT_EQ(header(call.request, "Content-Type"), "application/json");
    // Compared as exact text, so key order matters: the new model stands after messages although
    // the client sent it first.
    EXPECT_EQ(body_text(call.request), R"({"messages":[],"model":"claude-x"})");
    EXPECT_EQ(call.request.max_redirects, 0);
    EXPECT_FALSE(call.request.bypass_proxy);
    EXPECT_EQ(call.location, "anthropic");
    EXPECT_FALSE(call.usage);  // no usage sender: nothing to account
}

// Without a parsed body the model cannot be swapped in, so the bytes pass unchanged, and even with
// a sender there is no usage context.
TEST(ForwardUpstream, ACloudRequestWithABodyThatIsNotJsonGoesAsItCame) {
    const auto* openai = routing::find_cloud_provider("openai");
    auto sender = std::make_shared<serve::ServeSampleChannel>(boost::asio::system_executor(), 1);
    auto call = serve::forward_upstream(client_request("POST", "plain words"), nullptr,
                                        routing::CloudUpstream{"gpt", "sk", openai}, sender);
    EXPECT_EQ(body_text(call.request), "plain words");
    EXPECT_FALSE(call.usage);
}

// One request carries both credentials, and each route must pick its own: local keeps the client's
// Authorization and drops the device credential, a peer gets the reverse. Only the local one may
// be resent.
TEST(ForwardUpstream, LocalAndPeerRequestsKeepThePathAndGoStraightThere) {
    auto sender = std::make_shared<serve::ServeSampleChannel>(boost::asio::system_executor(), 1);
    const auto body = parse(R"({"model":"qwen","stream":true,"messages":[{"content":"hey"}]})");
    auto request = client_request("POST", R"({"model":"qwen","stream":true,"messages":[{"content":"hey"}]})");
    request.device_credential = "tok";

    auto local = serve::forward_upstream(request, &body, routing::LocalUpstream{8150}, sender);
    EXPECT_EQ(local.request.url, "http://127.0.0.1:8150/v1/chat/completions");
    EXPECT_TRUE(local.request.bypass_proxy);
    EXPECT_EQ(header(local.request, "Authorization"), "Bearer client");
    EXPECT_EQ(header(local.request, "x-ulmex-device-credential"), "<none>");
    ASSERT_TRUE(local.usage);
    EXPECT_EQ(local.usage->model, "qwen");
    EXPECT_EQ(local.usage->prompt_length, 3u);
    EXPECT_TRUE(local.usage->stream);
    EXPECT_EQ(local.location, "local");
    EXPECT_TRUE(local.request.resend_allowed);

    auto peer = serve::forward_upstream(request, &body, routing::PeerUpstream{"http://10.0.0.7:8100"}, sender);
    EXPECT_EQ(peer.request.url, "http://10.0.0.7:8100/v1/chat/completions");
    EXPECT_TRUE(peer.request.bypass_proxy);
    EXPECT_EQ(header(peer.request, "Authorization"), "<none>");
    EXPECT_EQ(header(peer.request, "x-ulmex-device-credential"), "tok");
    EXPECT_EQ(peer.location, "peer");
    EXPECT_FALSE(peer.request.resend_allowed);

    // The client's body here is an empty shared string, not a missing one, yet the GET must go out
    // with no body at all.
    auto list = client_request("GET", "");
    list.path = "/v1/models";
    auto get = serve::forward_upstream(list, nullptr, routing::LocalUpstream{8150}, nullptr);
    EXPECT_EQ(get.request.method, "GET");
    EXPECT_EQ(body_text(get.request), "<none>");
}

TEST(FirstToken, OnlyNonEmptyGeneratedTextCounts) {
    struct Case {
        std::string lines;
        bool found;
    };
    // Besides the empty and unreadable cases, these fix the line format: lines other than data
    // lines are skipped, the space after "data:" is optional, and text may sit in a delta's
    // content or directly in the choice.
    const std::vector<Case> cases{
        {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n", false},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n", false},
        {"data: {\"choices\":[]}\n", false},
        {"data: [DONE]\n", false},
        {"event: x\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", true},
        {"data:{\"choices\":[{\"text\":\"t\"}]}\n", true},
        {"data: not json\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(serve::detect_first_token(c.lines), c.found) << c.lines;
}

class TapTest : public ::testing::Test {
protected:
    std::shared_ptr<qelt_test::FakeClock> clock = std::make_shared<qelt_test::FakeClock>();
    std::shared_ptr<serve::ServeSampleChannel> channel =
        std::make_shared<serve::ServeSampleChannel>(boost::asio::system_executor(), serve::kServeSampleCapacity);

    // The start times are read from the fake clock at this call, so only time advanced afterwards
    // counts, and one clock can serve many taps in turn.
    std::unique_ptr<serve::ResponseTap> tap(bool stream) {
        return std::make_unique<serve::ResponseTap>(serve::UsageContext{"qwen", channel, 4, stream}, "local", clock->now(),
                                                    clock->wall_now(), clock);
    }
};

TEST_F(TapTest, TheFirstTokenIsStampedWhenItsLineIsComplete) {
    auto streamed = tap(true);
    streamed->observe("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n");
    clock->advance(std::chrono::milliseconds(40));
    // "Hi" is already visible at 40 ms, but its line is still open; the piece that closes it comes
    // at 50 ms, and that is the time expected.
    streamed->observe("data: {\"choices\":[{\"delta\":{\"content\":\"Hi");
    clock->advance(std::chrono::milliseconds(10));
    streamed->observe("\"}}]}\n\n");
    clock->advance(std::chrono::milliseconds(50));
    // The reported 9 completion tokens win over the single text event seen. This piece arrives at
    // 40 + 10 + 50 = 100 ms, hence the 0.1 s duration.
    streamed->observe("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":9}}\n\ndata: [DONE]\n\n");
    const auto sample = streamed->sample(clock->now());
    ASSERT_TRUE(sample.ttft_ms);
    EXPECT_DOUBLE_EQ(*sample.ttft_ms, 50.0);
    EXPECT_DOUBLE_EQ(sample.duration_secs, 0.1);
    EXPECT_EQ(sample.token_source, "usage");
    EXPECT_EQ(sample.prompt_tokens, 4u);
    EXPECT_EQ(sample.completion_tokens, 9u);
}

// The token's line is read once it is complete, wherever the pieces cut the stream: within
// the line, between lines, in a piece of its own or with lines before and after it.
TEST_F(TapTest, TheFirstTokenIsStampedWithThePieceThatCompletesItsLine) {
    const std::string stream =
        "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\n\n";
    const std::size_t token_line_end = stream.find("\n", stream.find("Hi"));
    // Both loops run up to and including the size, so empty pieces at the start, middle and end
    // are tried too.
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); ++second) {
            const std::size_t cuts[] = {0, first, second, stream.size()};
            auto streamed = tap(true);
            for (std::size_t piece = 0; piece < 3; ++piece) {
                // Advancing before each piece puts the three arrivals at 10, 20 and 30 ms after
                // the tap was made.
                clock->advance(std::chrono::milliseconds(10));
                streamed->observe(std::string_view(stream).substr(cuts[piece], cuts[piece + 1] - cuts[piece]));
            }
            // A piece ends just before its cut, so the newline lies in piece 0 only if its index
            // is below first. With the newline at index e, first = e leaves it out and first = e +
            // 1 takes it in, giving 10 ms.
            const std::size_t completing = token_line_end < first ? 0 : token_line_end < second ? 1 : 2;
            const auto sample = streamed->sample(clock->now());
            ASSERT_TRUE(sample.ttft_ms) << first << " " << second;
            EXPECT_DOUBLE_EQ(*sample.ttft_ms, 10.0 * static_cast<double>(completing + 1)) << first << " " << second;
            // There is no usage event, so the events with text, "Hi" and "!", are counted; a cut
            // must neither lose one nor count it twice.
            EXPECT_EQ(sample.completion_tokens, 2u);
        }
    }
}

TEST_F(TapTest, AFirstTokenPastTheScanLimitIsNotTimed) {
    auto streamed = tap(true);
    // Blanks use up the whole scan allowance before the token arrives. The limit stops the timing
    // alone: the late event is still counted below.
    streamed->observe(std::string(serve::kFirstTokenScanLimit, ' ') + "\n");
    streamed->observe("data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n");
    const auto sample = streamed->sample(clock->now());
    EXPECT_FALSE(sample.ttft_ms);
    EXPECT_EQ(sample.completion_tokens, 1u);
    EXPECT_EQ(sample.token_source, "delta_count");
}

// Text events are counted for streams only, so this reply's content gives no number, and the
// source stays "usage" even though none was found.
TEST_F(TapTest, AWholeReplyWithoutUsageHasNoCounts) {
    auto whole = tap(false);
    whole->observe(R"({"choices":[{"message":{"content":"x"}}]})");
    const auto sample = whole->sample(clock->now());
    EXPECT_FALSE(sample.prompt_tokens);
    EXPECT_FALSE(sample.completion_tokens);
    EXPECT_EQ(sample.token_source, "usage");
    EXPECT_FALSE(sample.ttft_ms);
}

// A reply that is not streamed is counted where it lies while it is one piece; once its buffer
// is to be read into again, the tap keeps its own copy, so the counts are the reply's whatever
// the buffer holds afterwards.
TEST_F(TapTest, AWholeReplyIsCountedFromItsBufferOrACopyMadeBeforeTheBufferIsReused) {
    const std::string reply = R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":9}})";
    struct Case {
        const char* name;
        std::size_t split;  // where the reply is cut in two pieces; its size: one piece
    };
    // A cut at 20 falls inside the "usage" key, just before its closing quote, so neither piece
    // can be read alone.
    for (const Case c : {Case{"one piece", reply.size()}, Case{"two pieces", 20}}) {
        SCOPED_TRACE(c.name);
        std::string buffer = reply.substr(0, c.split);
        auto whole = tap(false);
        whole->observe(buffer);
        // This must come before the buffer changes, as it is the tap's last chance to copy bytes
        // it has only looked at.
        whole->before_read();
        // Same length, other content: a tap still reading the old buffer would now find only x and
        // lose the counts.
        buffer.assign(buffer.size(), 'x');
        if (c.split < reply.size()) {
            buffer = reply.substr(c.split);
            whole->observe(buffer);
        }
        const auto sample = whole->sample(clock->now());
        EXPECT_EQ(sample.prompt_tokens, 4u);
        EXPECT_EQ(sample.completion_tokens, 9u);
    }
}

TEST_F(TapTest, OneSamplePerReplyAndAFullChannelDropsIt) {
    // Each temporary tap finishes and is then destroyed, and nothing receives meanwhile, so the
    // channel is exactly full afterwards.
    for (std::size_t i = 0; i < serve::kServeSampleCapacity; ++i) tap(false)->finish();
    auto extra = tap(false);
    extra->finish();
    extra.reset();  // finishing again on destruction sends nothing more
    std::size_t queued = 0;
    // try_receive returns false once nothing is waiting, which ends the drain without blocking.
    while (channel->try_receive([&](boost::system::error_code, serve::ServeSample) { ++queued; })) {
    }
    EXPECT_EQ(queued, serve::kServeSampleCapacity);
    // A dropped reply still reports once.
    tap(true).reset();
    // finish was never called on that last tap, so its destruction sent this sample; the next
    // receive must find the channel empty.
    EXPECT_TRUE(channel->try_receive([](boost::system::error_code, serve::ServeSample) {}));
    EXPECT_FALSE(channel->try_receive([](boost::system::error_code, serve::ServeSample) {}));
}

}  // namespace
