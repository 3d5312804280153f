#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engines/engine.hpp"

namespace qelt_test {

// An engine for reconciler tests. It serves the kinds it is given, records every call, and
// runs exactly while its last successful apply had something to serve. Tests script failed
// applies and look at the record through the shared state, which outlives the engine (the
// reconciler owns the engine itself).
class FakeEngine final : public qelt_core::engines::Engine {
public:
    struct State {
        mutable std::mutex mutex;
        std::string kind;
        std::vector<std::string> handled;
        // The pipeline ids of each apply, in call order.
        std::vector<std::vector<std::string>> applies;
        // Failures for the coming applies, taken one per apply; empty means success.
        std::deque<std::string> failures;
        bool fail_always = false;
        std::string fail_text = "engine failed to start";
        bool running = false;
        // Whether it answers its health check while it runs (a start may stay unhealthy).
        bool healthy = true;
        bool unavailable = false;
        // What last_exit answers once it has stopped running; what the supervisor last said
        // through set_crash_loop.
        std::string exit_text = "exit status 1";
        std::optional<std::string> crash_loop;
        int stops = 0;
        // Every operation's name in call order ("apply", "stop", …), shared between engines
        // when a test wants the order across them.
        std::shared_ptr<std::vector<std::string>> calls;
        // When set, this engine's stop ends only once that engine's stop has begun (so the
        // two must be stopped together); after 5 s it ends anyway, recorded as "<kind>:stop
        // gave up".
        std::shared_ptr<State> stop_waits_for;

        std::size_t apply_count() const;
        std::vector<std::vector<std::string>> applied() const;
        void set_running(bool value);
        void fail_next(std::string text);
    };

    FakeEngine(std::string kind, std::vector<std::string> handled,
               std::shared_ptr<std::vector<std::string>> calls = nullptr);

    const std::shared_ptr<State>& state() const { return state_; }

    bool handles(std::string_view kind) const override;
    boost::asio::awaitable<qelt_core::Status> apply(const qelt_core::engines::ServedPipelines& pipelines,
                                                    const std::filesystem::path& data_root,
                                                    qelt_core::transport::http::Client client) override;
    qelt_core::status::EngineHealth health(const qelt_core::engines::ServedPipelines& pipelines) override;
    bool is_running() override;
    bool is_unavailable() override;
    boost::asio::awaitable<void> stop() override;
    bool is_healthy() override;
    std::optional<std::string> last_exit() override;
    void set_crash_loop(std::optional<std::string> detail) override;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qelt_test
