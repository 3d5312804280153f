#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qelt_test {

// A scripted stand-in for a running agent's control socket at `state/quorvane.sock` of a data
// root, for tests of the command-line clients. It records every request line and answers each
// with the scripted reply line, or keeps the connection open without answering. Connections
// are served one after another on its own thread; it stops and removes the socket when destroyed.
//
//   FakeAgentSocket agent(root);
//   agent.reply_with(R"("Ok")");
class FakeAgentSocket {
public:
    explicit FakeAgentSocket(const std::filesystem::path& root);
    ~FakeAgentSocket();
    FakeAgentSocket(const FakeAgentSocket&) = delete;
    FakeAgentSocket& operator=(const FakeAgentSocket&) = delete;

    // The reply line (without its line feed) to every request from now on; none: never answer.
    void reply_with(std::optional<std::string> line);
    // These reply lines first, one per request in order; then the reply_with line again.
    void reply_in_turn(std::vector<std::string> lines);

    // Every request line received, in order, without line feeds.
    std::vector<std::string> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qelt_test
