/*
 * Answers agent requests either by posting them to a framework on the loopback interface or with
 * one fixed chat completion. The factory picks the runner, and callers see only the shared
 * interface. The HTTP runner checks transport, status and JSON in that order, and the first
 * failure becomes the result.
 */
#include "serve/agent_runtime.hpp"

#include <fmt/format.h>

#include "foundation/settings.hpp"
#include "json/json.hpp"
#include "transport/http/client.hpp"

namespace qelt_core::serve {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;

class HttpAgentRuntime final : public AgentRunner {
public:
    HttpAgentRuntime(asio::any_io_executor executor, std::uint16_t port)
        : base_(fmt::format("http://127.0.0.1:{}", port)), client_(std::move(executor)) {}

    asio::awaitable<Result<json::Value>> run(json::Value request) override {
        http::Request post("POST", base_ + "/v1/chat/completions");
        post.json_body(json::to_compact_json(request));
        post.bypass_proxy = true;  // the framework listens on this machine
        // A redirect is not followed, so the request is not sent on to another address.
        post.max_redirects = 0;
        auto reply = co_await client_.fetch(std::move(post));
        if (!reply) co_return fail(reply.error());
        // Checked before parsing, so an error page that is not JSON is reported by its status, not
        // as a decoding failure.
        if (auto refused = http::status_error(reply->status, reply->effective_url)) co_return fail(*refused);
        auto parsed = json::parse_json(reply->body);
        if (!parsed) {
            co_return fail(CoreError::http(HttpError{
                fmt::format("error decoding response body for url ({})", reply->effective_url), {parsed.error().text()}}));
        }
        co_return std::move(*parsed);
    }

private:
    std::string base_;
    http::Client client_;
};

class UnconfiguredAgentRuntime final : public AgentRunner {
public:
    // The request is ignored and the member is copied out, so it stays intact for later calls.
    asio::awaitable<Result<json::Value>> run(json::Value) override { co_return reply_; }

private:
    json::Value reply_ = unconfigured_agent_reply();
};

}  // namespace

json::Value unconfigured_agent_reply() {
    json::Object message{{"role", json::Value("assistant")},
                         {"content", json::Value("Quorvane agent runtime is not yet configured on this device.")}};
    json::Object choice{{"index", json::Value(0)}, {"message", json::Value(std::move(message))},
                        {"finish_reason", json::Value("stop")}};
    return json::Value(json::Object{{"object", json::Value("chat.completion")},
                                    {"choices", json::Value(json::Value::Array{json::Value(std::move(choice))})}});
}

std::shared_ptr<AgentRunner> new_agent_backend(asio::any_io_executor executor, bool configured) {
    // The port is looked up once, on the configured path only; the runner keeps it in its base
    // URL.
    if (configured) return std::make_shared<HttpAgentRuntime>(std::move(executor), agent_backend_port());
    return std::make_shared<UnconfiguredAgentRuntime>();
}

}  // namespace qelt_core::serve
