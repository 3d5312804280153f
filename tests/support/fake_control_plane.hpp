#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/fake_http_server.hpp"

namespace qelt_test {

// A scripted control plane on loopback: the fake HTTP server with the API under "/api/v1",
// so tests script replies by the API's own paths and check what the agent sent.
//
//   FakeControlPlane control;
//   control.on("POST", "/devices/enroll", Reply::json(R"({...})"));
//   env.set("QELT_API_BASE", control.api_base());
class FakeControlPlane {
public:
    static constexpr std::string_view kApiPrefix = "/api/v1";

    FakeControlPlane() = default;
    explicit FakeControlPlane(FakeHttpServer::Options options) : server_(options) {}

    // The API base to hand the agent: "http://127.0.0.1:{port}/api/v1" (https in TLS mode).
    std::string api_base() const { return server_.url(kApiPrefix); }

    // Routes under the API base; `path` is the API path ("/agent/dev-1/status").
    void on(std::string method, std::string_view path, Reply reply) {
        server_.on(std::move(method), std::string(kApiPrefix) + std::string(path), std::move(reply));
    }
    void on(std::string method, std::string_view path, Handler handler) {
        server_.on(std::move(method), std::string(kApiPrefix) + std::string(path), std::move(handler));
    }
    void on_sequence(std::string method, std::string_view path, std::vector<Reply> replies) {
        server_.on_sequence(std::move(method), std::string(kApiPrefix) + std::string(path), std::move(replies));
    }

    // Requests with their paths relative to the API base (requests outside it keep theirs).
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const { return server_.request_count(); }
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return server_.wait_for_requests(count, timeout);
    }

    FakeHttpServer& server() { return server_; }
    const FakeHttpServer& server() const { return server_; }

private:
    FakeHttpServer server_;
};

// A registration reply whose configuration document is a schema-3 session with the identity
// placeholders in it, as the control plane sends them.
std::string registration_reply_json(std::string_view device_id, std::string_view api_key,
                                    std::string_view extra_members = "");

// A loopback URL on which nothing listens: connections to it are refused.
std::string refused_url(std::string_view path = "/");

}  // namespace qelt_test
