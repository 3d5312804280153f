#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scenario_support.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_zenoh_router.hpp"
#include "support/log_capture.hpp"
#include "transport/zenoh/session.hpp"

namespace {

using namespace qelt_core::transport::zenoh;
using namespace std::chrono_literals;
using qelt_test::FakeZenohRouter;
using zenoh_test::eventually;
using zenoh_test::run_async;

constexpr const char* kInbox = "ulmex/devices/d1/commands/inbox";

Config config_for(const FakeZenohRouter& router, std::string user = "", std::string password = "") {
    std::vector<std::string> endpoints{router.endpoint()};
    auto config = build_client_config(endpoints, user, password);
    EXPECT_TRUE(config.has_value());
    return *config;
}

SessionOptions fast_options() {
    SessionOptions options;
    options.reconnect_initial = 20ms;
    options.reconnect_max = 80ms;
    return options;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
    return out;
}

FakeZenohRouter::Options with_credentials() {
    FakeZenohRouter::Options options;
    options.user = "device-7";
    options.password = "s3cret \"quoted\"";
    return options;
}

TEST(ZenohSession, OpensAndAuthenticatesWithUserAndPassword) {
    FakeZenohRouter router(with_credentials());
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router, "device-7", "s3cret \"quoted\""));
        CO_ASSERT_TRUE(session.has_value());
        EXPECT_EQ((*session)->link_state(), LinkState::Up);
        EXPECT_EQ((*session)->zid().size(), 32u);
        EXPECT_EQ((*session)->router_zid().size(), 32u);
        const auto settled = [&] { return router.sessions() == 1; };
        EXPECT_TRUE(co_await eventually(settled));
        EXPECT_EQ(router.last_user(), "device-7");
        co_await (*session)->close();
        EXPECT_EQ((*session)->link_state(), LinkState::Closed);
        const auto settled_2 = [&] { return router.close_messages() == 1; };
        EXPECT_TRUE(co_await eventually(settled_2));
    });
}

TEST(ZenohSession, RefusesAWrongPasswordWithAZenohError) {
    FakeZenohRouter router(with_credentials());
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router, "device-7", "wrong"));
        CO_ASSERT_TRUE(!session.has_value());
        const auto text = session.error().text();
        EXPECT_TRUE(text.starts_with("zenoh: unable to connect to any of [\"" + router.endpoint() + "\"]")) << text;
        EXPECT_NE(text.find("refused the session"), std::string::npos) << text;
        EXPECT_NE(text.find("check the user name and password"), std::string::npos) << text;
        EXPECT_EQ(router.refused_handshakes(), 1u);
        EXPECT_EQ(router.sessions(), 0u);
    });
}

TEST(ZenohSession, RefusesMissingCredentialsWhenTheRouterWantsThem) {
    FakeZenohRouter router(with_credentials());
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(!session.has_value());
        EXPECT_NE(session.error().text().find("refused the session"), std::string::npos) << session.error().text();
    });
}

TEST(ZenohSession, FailsClearlyWhenNoRouterListens) {
    std::string endpoint;
    {
        FakeZenohRouter gone;
        endpoint = gone.endpoint();
    }
    run_async([&]() -> boost::asio::awaitable<void> {
        std::vector<std::string> endpoints{"udp/127.0.0.1:7447", endpoint};
        auto config = build_client_config(endpoints, "", "");
        CO_ASSERT_TRUE(config.has_value());
        auto session = co_await Session::open(*config);
        CO_ASSERT_TRUE(!session.has_value());
        const auto text = session.error().text();
        EXPECT_NE(text.find("unsupported locator protocol 'udp' in 'udp/127.0.0.1:7447'"), std::string::npos) << text;
        EXPECT_NE(text.find(endpoint + ": connect: Connection refused (os error 111)"), std::string::npos) << text;
    });
}

class InboxDelivery : public ::testing::TestWithParam<bool> {};

TEST_P(InboxDelivery, DeliversInjectedSamplesInOrder) {
    FakeZenohRouter::Options options;
    options.declare_key_exprs = GetParam();
    FakeZenohRouter router(options);
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(session.has_value());
        auto inbox = co_await (*session)->declare_subscriber(kInbox);
        CO_ASSERT_TRUE(inbox.has_value());
        const auto settled = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(settled));
        // A sample for another key must not reach the inbox.
        EXPECT_EQ(router.inject("ulmex/devices/d2/commands/inbox", "not ours"), 0u);
        for (int i = 0; i < 50; ++i) EXPECT_EQ(router.inject(kInbox, "command " + std::to_string(i)), 1u);
        for (int i = 0; i < 50; ++i) {
            auto sample = co_await (*inbox)->next();
            CO_ASSERT_TRUE(sample.has_value());
            EXPECT_EQ(sample->key, kInbox);
            EXPECT_EQ(sample->payload, bytes_of("command " + std::to_string(i)));
        }
        EXPECT_FALSE((*inbox)->try_next().has_value());
        co_await (*session)->close();
        auto after = co_await (*inbox)->next();
        CO_ASSERT_TRUE(!after.has_value());
        EXPECT_EQ(after.error().text(), "Disconnected");
        EXPECT_TRUE((*inbox)->is_closed());
    });
}

INSTANTIATE_TEST_SUITE_P(KeyMapping, InboxDelivery, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RouterDeclaredScope" : "FullKey"; });

TEST(ZenohSession, PublishesReachTheRouterInOrder) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(session.has_value());
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "{\"n\":" + std::to_string(i) + "}").has_value());
        }
        const auto settled = [&] { return router.puts().size() == 20; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        auto puts = router.puts();
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(puts[i].key, "ulmex/devices/d1/status");
            EXPECT_EQ(puts[i].payload, bytes_of("{\"n\":" + std::to_string(i) + "}"));
        }
        co_await (*session)->close();
    });
}

TEST(ZenohSession, PutsFromManyThreadsAllArrive) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(session.has_value());
        std::shared_ptr<Session> shared = *session;
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 250; ++i) {
                    const auto payload = fmt::format("t{}-{}", t, i);
                    if (!shared->put("ulmex/devices/d1/logs", payload)) ++failures;
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures.load(), 0);
        const auto settled = [&] { return router.puts().size() == 1000; };
        EXPECT_TRUE(co_await eventually(settled));
        co_await shared->close();
    });
}

TEST(ZenohSession, RefusesInvalidKeyExpressions) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(session.has_value());
        auto put = (*session)->put("ulmex//status", "x");
        CO_ASSERT_TRUE(!put.has_value());
        EXPECT_EQ(put.error().text(), "zenoh: invalid key expression: empty chunk: ulmex//status");
        auto wild = co_await (*session)->declare_subscriber("ulmex/devices/*/commands/inbox");
        CO_ASSERT_TRUE(!wild.has_value());
        EXPECT_TRUE(wild.error().text().starts_with("zenoh: invalid key expression: ")) << wild.error().text();
        co_await (*session)->close();
        auto closed = (*session)->put("ulmex/devices/d1/status", "x");
        CO_ASSERT_TRUE(!closed.has_value());
        EXPECT_EQ(closed.error().text(), "zenoh: session closed");
    });
}

TEST(ZenohSession, RedeclaresTheSubscriberAfterARouterRestart) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        std::vector<LinkState> states;
        auto options = fast_options();
        options.on_link_state = [&](LinkState s) { states.push_back(s); };
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        auto inbox = co_await (*session)->declare_subscriber(kInbox);
        CO_ASSERT_TRUE(inbox.has_value());
        const auto settled = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(settled));
        router.inject(kInbox, "before");
        auto first = co_await (*inbox)->next();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->payload, bytes_of("before"));

        router.restart();
        const auto settled_2 = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(settled_2));
        EXPECT_EQ((*session)->link_state(), LinkState::Up);
        EXPECT_EQ(router.inject(kInbox, "after"), 1u);
        auto second = co_await (*inbox)->next();
        CO_ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->payload, bytes_of("after"));
        EXPECT_TRUE(std::find(states.begin(), states.end(), LinkState::Reconnecting) != states.end());
        co_await (*session)->close();
    });
}

TEST(ZenohSession, DropsPutsMadeWhileTheLinkIsDown) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router), fast_options());
        CO_ASSERT_TRUE(session.has_value());
        router.stop();
        const auto settled = [&] { return (*session)->link_state() == LinkState::Reconnecting; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        auto lost = (*session)->put("ulmex/devices/d1/status", "lost");
        CO_ASSERT_TRUE(!lost.has_value());
        EXPECT_EQ(lost.error().text(), "zenoh: link down: put dropped");
        std::vector<std::uint8_t> waiting(1, std::uint8_t{'w'});
        auto waited = co_await (*session)->async_put("ulmex/devices/d1/status", std::move(waiting));
        CO_ASSERT_TRUE(!waited.has_value());
        EXPECT_EQ(waited.error().text(), "zenoh: link down: put dropped");
        router.start();
        const auto settled_2 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(settled_2));
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "kept").has_value());
        const auto settled_3 = [&] { return router.puts().size() == 1; };
        CO_ASSERT_TRUE(co_await eventually(settled_3));
        co_await zenoh_test::sleep_ms(50);
        auto puts = router.puts();
        CO_ASSERT_TRUE(puts.size() == 1);
        EXPECT_EQ(puts[0].payload, bytes_of("kept"));
        co_await (*session)->close();
    });
}

// A router that stops reading fills the socket buffers, then the send queue: the put that
// finds it full is dropped and says so, async_put waits for room instead, and what was
// queued arrives once the router reads again.
TEST(ZenohSession, ReportsPutsDroppedForAFullSendQueueBehindAStalledLink) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto options = fast_options();
        options.send_queue_capacity = 16;
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        const auto settled = [&] { return router.sessions() == 1; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        router.set_stalled(true);
        const auto payload = pattern(60'000);
        auto executor = co_await boost::asio::this_coro::executor;
        std::size_t accepted = 0;
        std::optional<qelt_core::CoreError> refused;
        // The writer gets a turn after every put, so that the queue fills only once the
        // sockets' buffers are full, whatever their size.
        for (int i = 0; i < 5'000 && !refused; ++i) {
            auto put = (*session)->put("ulmex/devices/d1/logs", payload);
            if (put) {
                ++accepted;
            } else {
                refused = put.error();
            }
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
        CO_ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->text(), "zenoh: send queue full: put dropped");
        EXPECT_EQ((*session)->link_state(), LinkState::Up);

        bool waited_done = false;
        boost::asio::co_spawn(
            executor,
            [&]() -> boost::asio::awaitable<void> {
                auto waited = co_await (*session)->async_put("ulmex/devices/d1/logs", payload);
                EXPECT_TRUE(waited.has_value()) << waited.error().text();
                waited_done = true;
            },
            boost::asio::detached);
        co_await zenoh_test::sleep_ms(50);
        EXPECT_FALSE(waited_done) << "async_put should wait for room in the full queue";

        router.set_stalled(false);
        const auto settled_2 = [&] { return waited_done; };
        CO_ASSERT_TRUE(co_await eventually(settled_2, 30s));
        const auto settled_3 = [&] { return router.puts().size() == accepted + 1; };
        CO_ASSERT_TRUE(co_await eventually(settled_3, 30s));
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/logs", "after").has_value());
        const auto settled_4 = [&] { return router.puts().size() == accepted + 2; };
        CO_ASSERT_TRUE(co_await eventually(settled_4, 30s));
        const auto puts = router.puts();
        for (std::size_t i = 0; i + 1 < puts.size(); ++i) EXPECT_EQ(puts[i].payload, payload) << "put " << i;
        EXPECT_EQ(puts.back().payload, bytes_of("after"));
        co_await (*session)->close();
    });
}

// What a daemon announces the moment the link is back must reach the router.
TEST(ZenohSession, PutsMadeAsTheLinkComesBackArrive) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<Session> held;
        std::atomic<int> ups{0};
        auto options = fast_options();
        options.on_link_state = [&](LinkState s) {
            if (s != LinkState::Up || ++ups == 1) return;
            EXPECT_TRUE(held->put("ulmex/devices/d1/status", "back " + std::to_string(ups.load())).has_value());
        };
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        held = *session;
        for (int round = 2; round <= 4; ++round) {
            router.restart();
            const auto settled = [&] { return router.puts().size() == std::size_t(round - 1); };
            CO_ASSERT_TRUE(co_await eventually(settled));
            EXPECT_EQ(router.puts().back().payload, bytes_of("back " + std::to_string(round)));
        }
        held.reset();
        co_await (*session)->close();
    });
}

TEST(ZenohSession, DetectsLeaseExpiryWhenTheRouterFallsSilent) {
    FakeZenohRouter::Options router_options;
    router_options.lease = 300ms;
    FakeZenohRouter router(router_options);
    run_async([&]() -> boost::asio::awaitable<void> {
        std::atomic<int> lost{0};
        auto options = fast_options();
        options.on_link_state = [&](LinkState s) {
            if (s == LinkState::Reconnecting) ++lost;
        };
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        // Keep-alives flow both ways: the link outlives several leases.
        co_await zenoh_test::sleep_ms(900);
        EXPECT_EQ(lost.load(), 0);
        router.set_silent(true);
        const auto silent_at = std::chrono::steady_clock::now();
        const auto settled = [&] { return lost.load() >= 1; };
        CO_ASSERT_TRUE(co_await eventually(settled, 3000ms));
        const auto detected_after = std::chrono::steady_clock::now() - silent_at;
        // The last keep-alive came at most a quarter lease before the silence began.
        EXPECT_GE(detected_after, 200ms);
        EXPECT_LT(detected_after, 1500ms);
        router.set_silent(false);
        const auto settled_2 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(settled_2));
        co_await (*session)->close();
    });
}

TEST(ZenohSession, BacksOffOneTwoFourFourSecondsUnderAFakeClock) {
    FakeZenohRouter router;
    auto clock = std::make_shared<qelt_test::FakeClock>();
    // Only the back-off sleep is pending while the link is down between attempts.
    const auto waiting = [&](Clock::Duration wait) {
        auto sleeps = clock->sleeps();
        return clock->pending_sleeps() == 1 && !sleeps.empty() && sleeps.back() == wait;
    };
    run_async([&]() -> boost::asio::awaitable<void> {
        SessionOptions options;
        options.clock = clock;
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        const auto accepted = router.connections_accepted();
        router.stop();
        const auto settled = [&] { return (*session)->link_state() == LinkState::Reconnecting; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        for (Clock::Duration wait : {1s, 2s, 4s, 4s}) {
            const auto settled = [&] { return waiting(wait); };
            CO_ASSERT_TRUE(co_await eventually(settled));
            clock->advance(wait);
        }
        // The fifth wait is 4 s again; the router is back before it ends.
        const auto settled_2 = [&] { return waiting(4s); };
        CO_ASSERT_TRUE(co_await eventually(settled_2));
        EXPECT_EQ((*session)->link_state(), LinkState::Reconnecting);
        router.start();
        clock->advance(4s);
        const auto settled_3 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(settled_3));
        EXPECT_EQ(router.connections_accepted(), accepted + 1);
        co_await (*session)->close();
    });
}

// A loss that heals within the back-off is no problem worth reporting; one that lasts is.
TEST(ZenohSession, ALinkLossIsInfoUntilItHasLastedThirtySeconds) {
    qelt_test::LogCapture logs("info");
    FakeZenohRouter router;
    auto clock = std::make_shared<qelt_test::FakeClock>();
    const auto waiting = [&](Clock::Duration wait) {
        auto sleeps = clock->sleeps();
        return clock->pending_sleeps() == 1 && !sleeps.empty() && sleeps.back() == wait;
    };
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& e : logs.events()) n += e.level == qelt_core::log::Level::Warn ? 1 : 0;
        return n;
    };
    run_async([&]() -> boost::asio::awaitable<void> {
        SessionOptions options;
        options.clock = clock;
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        router.stop();
        const auto settled = [&] { return (*session)->link_state() == LinkState::Reconnecting; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        const auto lost = logs.with_message("zenoh link lost; reconnecting");
        CO_ASSERT_TRUE(lost.size() == 1);
        EXPECT_EQ(lost[0].level, qelt_core::log::Level::Info);
        // 1 + 2 + 4 * 6 = 27 s of failed attempts: still quiet.
        for (Clock::Duration wait : {1s, 2s, 4s, 4s, 4s, 4s, 4s, 4s}) {
            const auto settled = [&] { return waiting(wait); };
            CO_ASSERT_TRUE(co_await eventually(settled));
            clock->advance(wait);
        }
        const auto settled_2 = [&] { return waiting(4s); };
        CO_ASSERT_TRUE(co_await eventually(settled_2));
        EXPECT_EQ(warnings(), 0u);
        // The attempt at 31 s fails too: one warning, and no more for the same outage.
        clock->advance(4s);
        const auto settled_3 = [&] { return waiting(4s); };
        CO_ASSERT_TRUE(co_await eventually(settled_3));
        clock->advance(4s);
        const auto settled_4 = [&] { return waiting(4s); };
        CO_ASSERT_TRUE(co_await eventually(settled_4));
        EXPECT_EQ(logs.with_message("zenoh link down for more than 30 s; still reconnecting").size(), 1u);
        EXPECT_EQ(warnings(), 1u);
        router.start();
        clock->advance(4s);
        const auto settled_5 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(settled_5));
        co_await (*session)->close();
    });
}

TEST(ZenohSession, ClosesPromptlyEvenWhileReconnecting) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto options = fast_options();
        options.reconnect_initial = 5s;
        options.reconnect_max = 5s;
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        auto inbox = co_await (*session)->declare_subscriber(kInbox);
        CO_ASSERT_TRUE(inbox.has_value());
        router.stop();
        const auto settled = [&] { return (*session)->link_state() == LinkState::Reconnecting; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        const auto start = std::chrono::steady_clock::now();
        co_await (*session)->close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_EQ((*session)->link_state(), LinkState::Closed);
        EXPECT_TRUE((*inbox)->is_closed());
        co_await (*session)->close();  // idempotent
    });
}

class LargePayloads : public ::testing::TestWithParam<bool> {};

// The router's chains come best effort (as zenoh-pico sends them) or reliable; ours must
// start with the "first" marker, or a patch-1 peer ignores them.
TEST_P(LargePayloads, AreFragmentedAndReassembledBothWays) {
    FakeZenohRouter::Options router_options;
    router_options.batch_size = 1024;
    router_options.best_effort_fragments = GetParam();
    FakeZenohRouter router(router_options);
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(session.has_value());
        const auto big = pattern(100'000);
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/logs", big).has_value());
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "small after big").has_value());
        const auto settled = [&] { return router.puts().size() == 2; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        auto puts = router.puts();
        EXPECT_EQ(puts[0].payload, big);
        EXPECT_EQ(puts[1].payload, bytes_of("small after big"));

        auto inbox = co_await (*session)->declare_subscriber(kInbox);
        CO_ASSERT_TRUE(inbox.has_value());
        const auto settled_2 = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(settled_2));
        const auto command = pattern(70'000);
        router.inject(kInbox, command);
        router.inject(kInbox, "next");
        auto got = co_await (*inbox)->next();
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->payload, command);
        auto next = co_await (*inbox)->next();
        CO_ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->payload, bytes_of("next"));
        EXPECT_EQ(router.last_patch(), std::optional<std::uint64_t>(1));
        EXPECT_EQ(router.unmarked_fragments(), 0u);
        EXPECT_EQ(router.rejected_batches(), 0u);
        co_await (*session)->close();
    });
}

INSTANTIATE_TEST_SUITE_P(RouterChains, LargePayloads, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BestEffort" : "Reliable"; });

std::vector<std::uint8_t> raw_push_frame(std::uint64_t sn, std::string_view key, std::string_view payload) {
    std::vector<std::uint8_t> batch{0x25};  // FRAME | R
    const auto varint = [&](std::uint64_t v) {
        while (v > 0x7F) {
            batch.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        batch.push_back(static_cast<std::uint8_t>(v));
    };
    varint(sn);
    batch.push_back(0x3D);  // PUSH | N, scope 0
    varint(0);
    varint(key.size());
    batch.insert(batch.end(), key.begin(), key.end());
    batch.push_back(0x01);  // PUT
    varint(payload.size());
    batch.insert(batch.end(), payload.begin(), payload.end());
    return batch;
}

TEST(ZenohSession, DropsSamplesWhoseKeyIsNoConcreteKeyAndStaysResponsive) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router), fast_options());
        CO_ASSERT_TRUE(session.has_value());
        auto inbox = co_await (*session)->declare_subscriber(kInbox);
        CO_ASSERT_TRUE(inbox.has_value());
        const auto settled = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(settled));
        const auto accepted = router.connections_accepted();
        std::string hostile;
        for (int i = 0; i < 200; ++i) hostile += "**/";
        hostile += "x";
        router.send_raw_batch(raw_push_frame(5000, hostile, "freeze"));
        router.send_raw_batch(raw_push_frame(5001, "ulmex/devices/*/commands/inbox", "wild"));
        router.send_raw_batch(raw_push_frame(5002, "ulmex//devices", "malformed"));
        router.send_raw_batch(raw_push_frame(5003, kInbox, "real"));
        auto got = co_await (*inbox)->next();
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->payload, bytes_of("real"));
        EXPECT_FALSE((*inbox)->try_next().has_value());
        EXPECT_EQ(router.connections_accepted(), accepted);
        co_await (*session)->close();
    }, 10s);
}

TEST(ZenohSession, KeepAlivesGoInBatchesOfTheirOwnBetweenPuts) {
    FakeZenohRouter router;  // refuses a keep-alive that follows a frame in one batch
    auto clock = std::make_shared<qelt_test::FakeClock>();
    run_async([&]() -> boost::asio::awaitable<void> {
        SessionOptions options;
        options.clock = clock;
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        const auto settled = [&] { return clock->pending_sleeps() == 2; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        const auto accepted = router.connections_accepted();
        for (int i = 0; i < 20; ++i) {
            // A put and a keep-alive due at the same moment, in both orders. The router's
            // own keep-alives run on the real clock: one by hand keeps our lease watch calm.
            router.send_raw_batch({0x04});
            if (i % 2 == 0) {
                EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "x").has_value());
            }
            clock->advance(2500ms);
            if (i % 2 == 1) {
                EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "y").has_value());
            }
            const auto settled = [&] { return router.puts().size() == std::size_t(i + 1); };
            CO_ASSERT_TRUE(co_await eventually(settled));
        }
        const auto settled_2 = [&] { return router.puts().size() == 20; };
        CO_ASSERT_TRUE(co_await eventually(settled_2));
        EXPECT_EQ(router.rejected_batches(), 0u);
        EXPECT_EQ(router.connections_accepted(), accepted);
        EXPECT_EQ((*session)->link_state(), LinkState::Up);
        co_await (*session)->close();
    });
}

TEST(ZenohSession, FragmentsBeyondTheLargestBatch) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(session.has_value());
        const auto big = pattern(300'000);
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/logs", big).has_value());
        const auto settled = [&] { return router.puts().size() == 1; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        EXPECT_EQ(router.puts()[0].payload, big);
        co_await (*session)->close();
    });
}

TEST(ZenohSession, UndeclaredSubscriberStopsReceiving) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(session.has_value());
        auto inbox = co_await (*session)->declare_subscriber(kInbox);
        CO_ASSERT_TRUE(inbox.has_value());
        const auto settled = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(settled));
        (*inbox)->undeclare();
        const auto settled_2 = [&] { return !router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(settled_2));
        auto next = co_await (*inbox)->next();
        CO_ASSERT_TRUE(!next.has_value());
        EXPECT_EQ(next.error().text(), "Disconnected");
        co_await (*session)->close();
    });
}

TEST(ZenohSession, SendsKeepAlivesAtAQuarterOfTheLease) {
    FakeZenohRouter router;  // lease 10 s, like ours
    auto clock = std::make_shared<qelt_test::FakeClock>();
    run_async([&]() -> boost::asio::awaitable<void> {
        SessionOptions options;
        options.clock = clock;
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        const auto settled = [&] { return clock->pending_sleeps() == 2; };
        CO_ASSERT_TRUE(co_await eventually(settled));  // keep-alive, lease
        clock->advance(2400ms);
        co_await zenoh_test::sleep_ms(30);
        EXPECT_EQ(router.keep_alives_received(), 0u);
        clock->advance(100ms);
        const auto settled_2 = [&] { return router.keep_alives_received() == 1; };
        EXPECT_TRUE(co_await eventually(settled_2));
        // Traffic within the interval stands in for a keep-alive.
        clock->advance(1000ms);
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "x").has_value());
        const auto settled_3 = [&] { return router.puts().size() == 1; };
        CO_ASSERT_TRUE(co_await eventually(settled_3));
        clock->advance(1500ms);
        co_await zenoh_test::sleep_ms(30);
        EXPECT_EQ(router.keep_alives_received(), 1u);
        co_await (*session)->close();
    });
}

TEST(ZenohSession, BoundsTheOpenByTheOpenTimeout) {
    auto clock = std::make_shared<qelt_test::FakeClock>();
    run_async([&]() -> boost::asio::awaitable<void> {
        // A listener that accepts and then never answers the handshake.
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::ip::tcp::acceptor mute(executor, {boost::asio::ip::make_address("127.0.0.1"), 0});
        boost::asio::ip::tcp::socket held(executor);
        mute.async_accept(held, [](auto) {});
        const auto endpoint = "tcp/127.0.0.1:" + std::to_string(mute.local_endpoint().port());
        std::vector<std::string> endpoints{endpoint};
        auto config = build_client_config(endpoints, "", "");
        SessionOptions options;
        options.clock = clock;
        bool advanced = false;
        auto advance = [&]() -> boost::asio::awaitable<void> {
            const auto settled = [&] { return held.is_open() && clock->pending_sleeps() == 1; };
            co_await eventually(settled);
            clock->advance(10s);
            advanced = true;
        };
        boost::asio::co_spawn(executor, advance(), boost::asio::detached);
        auto session = co_await Session::open(*config, options);
        EXPECT_TRUE(advanced);
        CO_ASSERT_TRUE(!session.has_value());
        EXPECT_NE(session.error().text().find(endpoint + ": timed out opening the session"), std::string::npos)
            << session.error().text();
    });
}

TEST(ZenohSession, DropsTheLinkOnAnUnknownMandatoryExtensionAndReconnects) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        std::atomic<int> lost{0};
        auto options = fast_options();
        options.on_link_state = [&](LinkState s) {
            if (s == LinkState::Reconnecting) ++lost;
        };
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        const auto accepted = router.connections_accepted();
        // FRAME sn 1001; PUSH with extensions, key "a"; extension 0x14: id 4, mandatory, unit.
        router.send_raw_batch({0x25, 0xE9, 0x07, 0xBD, 0x00, 0x01, 'a', 0x14, 0x01, 0x00});
        const auto settled = [&] { return lost.load() == 1; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        const auto settled_2 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(settled_2));
        EXPECT_EQ(router.connections_accepted(), accepted + 1);
        co_await (*session)->close();
    });
}

}  // namespace
