/*
 * Drives refresh_cloud_keys, the coroutine that keeps a map of provider keys up to date, against a
 * fake control plane and a fake clock. Tests feed it through three watched values (route, key ids
 * and client) and read what it hands to the publish callback from the published list. Nothing
 * happens until a test runs the io_context, so replies can still be set up after start(). Time
 * moves when the test advances the clock, which should happen once the coroutine is asleep.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/cloud_keys.hpp"
#include "support/async_run.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_control_plane.hpp"
#include "support/log_capture.hpp"

namespace control = qelt_core::control;
namespace qd = qelt_core::daemon;
using qelt_core::routing::Route;
using qelt_core::WatchSender;
using qelt_test::FakeClock;
using qelt_test::FakeControlPlane;
using qelt_test::Reply;
using namespace std::chrono;

namespace {

// One call of the publish callback: the client it was made for and a copy of the key map at that
// moment, so later changes to the map do not alter earlier entries.
struct Published {
    control::SharedControlClient client;
    qd::ProviderKeyMap keys;
};

// Owns the loop, the fakes and the sending ends of the watched values. Tests change a value with
// send() or close() and then run the loop until the effect shows.
class CloudKeysTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    FakeControlPlane plane;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    WatchSender<Route> routing{Route{}};
    WatchSender<std::vector<std::string>> key_ids{std::vector<std::string>{}};
    WatchSender<control::SharedControlClient> clients{nullptr};
    std::vector<Published> published;
    bool ended = false;

    control::SharedControlClient client(bool with_identity = true) {
        // A client without an identity stands for a device that has not been enrolled.
        if (!with_identity) return control::new_shared_control_client(io.get_executor(), std::nullopt);
        qelt_core::session::Identity identity;
        identity.device_id = "dev-1";
        identity.api_key = "key-1";
        identity.api_url = plane.api_base();
        return control::new_shared_control_client(io.get_executor(), identity);
    }

    void start(control::SharedControlClient first, std::vector<std::string> ids) {
        // Both values are sent before the coroutine subscribes, so its first pass already sees
        // them instead of the empty defaults.
        clients.send(std::move(first));
        key_ids.send(std::move(ids));
        boost::asio::co_spawn(
            io,
            [this]() -> boost::asio::awaitable<void> {
                auto publish = [this](const Route&, const control::SharedControlClient& c, const qd::ProviderKeyMap& keys) {
                    published.push_back({c, keys});
                };
                co_await qd::refresh_cloud_keys(routing.subscribe(), key_ids.subscribe(), clients.subscribe(),
                                                std::move(publish), clock);
                // Reached when refresh_cloud_keys returns, which lets a test tell an ended
                // coroutine from a sleeping one.
                ended = true;
            },
            boost::asio::detached);
    }

    void run_until_published(std::size_t count) {
        // The count is a total since the start of the test, so callers pass 1, 2, 3 and so on, not
        // the number of new entries.
        ASSERT_TRUE(qelt_test::run_until(io, [&] { return published.size() >= count; }));
    }

    void run_until_waiting() {
        // Needed before advancing the clock: a sleep that begins after the advance would count
        // from the new time and not be due.
        ASSERT_TRUE(qelt_test::run_until(io, [&] { return clock->pending_sleeps() == 1; }));
    }
};

}  // namespace

TEST_F(CloudKeysTest, StoresFetchedKeysAndForgetsRefusedOnesThenPublishesOnce) {
    // The slash in the id "k/1" is escaped as %2F in the request path, yet the published map uses
    // the plain id.
    plane.on("GET", "/agent/dev-1/provider-keys/k%2F1", Reply::json(R"({"api_key":"sk-1"})"));
    plane.on("GET", "/agent/dev-1/provider-keys/k2", Reply::empty(404));
    start(client(), {"k/1", "k2"});
    run_until_published(1);
    // Gives a surplus publication the chance to appear before the count is compared with exactly
    // one.
    qelt_test::settle(io);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].keys, (qd::ProviderKeyMap{{"k/1", "sk-1"}}));
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/agent/dev-1/provider-keys/k%2F1");
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer key-1");
}

TEST_F(CloudKeysTest, FailuresKeepTheKeyAndWarnOncePerIdWhileRefusalsAndUnlistingRemoveIt) {
    plane.on("GET", "/agent/dev-1/provider-keys/a", Reply::json(R"({"api_key":"A"})"));
    plane.on("GET", "/agent/dev-1/provider-keys/b", Reply::json(R"({"api_key":"B"})"));
    plane.on("GET", "/agent/dev-1/provider-keys/c", Reply::json(R"({"api_key":"C"})"));
    start(client(), {"a", "b", "c"});
    run_until_published(1);
    EXPECT_EQ(published.back().keys.size(), 3u);

    qelt_test::LogCapture logs;
    // Three outcomes in one refresh: a fails with 500 and keeps its key, b is refused with 403 and
    // loses it, c gets 503 and keeps it. Only the 500 is expected to give this warning.
    plane.on("GET", "/agent/dev-1/provider-keys/a", Reply::text("boom", 500));
    plane.on("GET", "/agent/dev-1/provider-keys/b", Reply::empty(403));
    plane.on("GET", "/agent/dev-1/provider-keys/c", Reply::empty(503));
    run_until_waiting();
    clock->advance(seconds(600));
    run_until_published(2);
    EXPECT_EQ(published.back().keys, (qd::ProviderKeyMap{{"a", "A"}, {"c", "C"}}));
    const auto warnings = logs.with_message("provider key fetch failed; keeping current key", "qelt_core::daemon::cloud_keys");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("error"), "control api: 500 boom");

    // A new list drops the unlisted keys before any request is made.
    const std::size_t before = plane.request_count();
    plane.on("GET", "/agent/dev-1/provider-keys/a", Reply::empty(503));
    key_ids.send({"a"});
    run_until_published(3);
    EXPECT_EQ(published.back().keys, (qd::ProviderKeyMap{{"a", "A"}}));
    // One more request, for a; c was dropped from the map without being asked for.
    EXPECT_EQ(plane.request_count(), before + 1);

    key_ids.send({});
    run_until_published(4);
    EXPECT_TRUE(published.back().keys.empty());
    // An empty list is published too, but needs no request.
    EXPECT_EQ(plane.request_count(), before + 1);
}

TEST_F(CloudKeysTest, OtherSuccessStatusesAndUnreadableBodiesAreFailures) {
    qelt_test::LogCapture logs;
    plane.on("GET", "/agent/dev-1/provider-keys/a", Reply::empty(204));
    plane.on("GET", "/agent/dev-1/provider-keys/b", Reply::json(R"({"key":"x"})"));
    start(client(), {"a", "b"});
    run_until_published(1);
    EXPECT_TRUE(published.back().keys.empty());
    const auto warnings = logs.with_message("provider key fetch failed; keeping current key");
    ASSERT_EQ(warnings.size(), 2u);
    // The text is the status, a space and the body; the body of a 204 is empty, so the space ends
    // it.
    EXPECT_EQ(warnings[0].field("error"), "control api: 204 ");
    EXPECT_TRUE(warnings[1].field("error")->starts_with("http: error decoding response body"));
}

TEST_F(CloudKeysTest, RefreshesEveryTenMinutes) {
    plane.on("GET", "/agent/dev-1/provider-keys/a", Reply::json(R"({"api_key":"A"})"));
    start(client(), {"a"});
    run_until_published(1);
    run_until_waiting();
    // One second short of the ten minutes, so no second request may appear; the next second
    // completes the 600.
    clock->advance(seconds(599));
    qelt_test::settle(io);
    EXPECT_EQ(plane.request_count(), 1u);
    clock->advance(seconds(1));
    run_until_published(2);
    EXPECT_EQ(plane.request_count(), 2u);
}

TEST_F(CloudKeysTest, ANewClientAbandonsTheRefreshEmptiesTheMapAndStartsOver) {
    plane.on("GET", "/agent/dev-1/provider-keys/a", Reply::json(R"({"api_key":"A"})"));
    start(client(), {"a", "b"});
    Reply slow = Reply::json(R"({"api_key":"B"})");
    // The delay keeps the first refresh unfinished while the client is replaced.
    slow.delay = milliseconds(2000);
    plane.on("GET", "/agent/dev-1/provider-keys/b", slow);
    // Two requests mean that a was asked for and b is now held up by its slow reply.
    ASSERT_TRUE(qelt_test::run_until(io, [&] { return plane.request_count() == 2; }));
    plane.on("GET", "/agent/dev-1/provider-keys/b", Reply::json(R"({"api_key":"B2"})"));
    // The same identity but a new object: replacing the client is enough to start over, even with
    // equal credentials.
    auto replacement = client();
    clients.send(replacement);
    run_until_published(2);
    // First the emptied map for the new client, then the new client's refresh.
    EXPECT_EQ(published[0].client, replacement);
    EXPECT_TRUE(published[0].keys.empty());
    EXPECT_EQ(published[1].client, replacement);
    EXPECT_EQ(published[1].keys, (qd::ProviderKeyMap{{"a", "A"}, {"b", "B2"}}));
}

TEST_F(CloudKeysTest, WithoutIdentityNothingIsFetchedButTheStateIsStillPublished) {
    start(client(false), {"a"});
    run_until_published(1);
    EXPECT_TRUE(published[0].keys.empty());
    EXPECT_EQ(plane.request_count(), 0u);
}

TEST_F(CloudKeysTest, EndsWhenAWatchedValueCloses) {
    start(client(false), {});
    run_until_published(1);
    // Closing one of the three watched values is enough; the other two stay open.
    routing.close();
    ASSERT_TRUE(qelt_test::run_until(io, [&] { return ended; }));
}
