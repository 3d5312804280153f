/*
 * Drives a zenoh client session against an in-process router and checks what a caller sees:
 * results, error texts, link states and delivered samples. The router is built outside the
 * coroutine so that it outlives the session; the coroutine then opens the session, acts, and
 * closes it. A put or declaration that has returned may not have reached the router yet, so the
 * router's side is polled with eventually(). Tests of back-off and keep-alives give the session a
 * fake clock and move it by hand, but only once pending_sleeps() shows that the session is asleep.
 * Faults come from the router, which can be stopped, stalled, silenced or made to send raw bytes.
 */
#include <atomic>
#include <optional>
#include <set>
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

// A listener that accepts one connection and then never answers the handshake; `held` is the
// accepted socket, open once the session has connected.
struct MuteRouter {
    // Port 0 lets the system pick a free port, which endpoint() reads back. The pending accept
    // keeps a reference to held, so the object has to stay where it is until the accept has ended.
    explicit MuteRouter(const boost::asio::any_io_executor& executor)
        : acceptor(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}), held(executor) {
        // The handler ignores the result because held itself is the signal: is_open() turns true
        // once the accept has put the connection into it. Nothing is read or written afterwards,
        // so a client's handshake waits until its own time-out or a cancel.
        acceptor.async_accept(held, [](auto) {});
    }
    std::string endpoint() const { return "tcp/127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::socket held;
};

constexpr const char* kInbox = "ulmex/devices/d1/commands/inbox";

// The default empty user and password stand for a client without credentials. A router that wants
// them must refuse such a session.
Config config_for(const FakeZenohRouter& router, std::string user = "", std::string password = "") {
    std::vector<std::string> endpoints{router.endpoint()};
    auto config = build_client_config(endpoints, user, password);
    EXPECT_TRUE(config.has_value());
    return *config;
}

// Real-clock back-off short enough for several attempts to fit in the five seconds that
// eventually() allows by default.
SessionOptions fast_options() {
    SessionOptions options;
    options.reconnect_initial = 20ms;
    options.reconnect_max = 80ms;
    return options;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Bytes that show when a block has moved. i * 31 alone would repeat every 256 bytes; the i / 251
// term shifts it, so byte 0 is 0 while byte 256 is 7936 + 1, which masks to 1. Fragments that are
// swapped, lost or repeated therefore tend to break the comparison instead of lining up with an
// identical block.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
    return out;
}

// The password contains quotation marks, so the open succeeds only if they come through
// build_client_config and the handshake unchanged.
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
        const auto ready_1 = [&] { return router.sessions() == 1; };
        // When open() returns, the client's side is done; the router may count the session a
        // moment later, so its user name is read only after this poll.
        EXPECT_TRUE(co_await eventually(ready_1));
        EXPECT_EQ(router.last_user(), "device-7");
        co_await (*session)->close();
        EXPECT_EQ((*session)->link_state(), LinkState::Closed);
        // The close message has to travel to the router, so its count may follow the Closed state
        // with a delay.
        const auto ready_2 = [&] { return router.close_messages() == 1; };
        EXPECT_TRUE(co_await eventually(ready_2));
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
        // Exactly one refused handshake shows that the open did not try the same credentials on
        // this router again.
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
        // The inner scope destroys the router but keeps its endpoint. That leaves a port with no
        // listener behind it, so a connect there is refused.
        FakeZenohRouter gone;
        endpoint = gone.endpoint();
    }
    run_async([&]() -> boost::asio::awaitable<void> {
        // Two locators fail in two ways, and the error has to report both. The unsupported
        // protocol must neither fail build_client_config nor keep the second locator from being
        // tried.
        std::vector<std::string> endpoints{"udp/127.0.0.1:7447", endpoint};
        auto config = build_client_config(endpoints, "", "");
        CO_ASSERT_TRUE(config.has_value());
        auto session = co_await Session::open(*config);
        CO_ASSERT_TRUE(!session.has_value());
        const auto text = session.error().text();
        EXPECT_NE(text.find("unsupported locator protocol 'udp' in 'udp/127.0.0.1:7447'"), std::string::npos) << text;
        // 111 is ECONNREFUSED on Linux, so this text ties the test to that platform.
        EXPECT_NE(text.find(endpoint + ": connect: Connection refused (os error 111)"), std::string::npos) << text;
    });
}

// The parameter becomes the router's declare_key_exprs option, so the same delivery is checked for
// both ways in which the router can name a key.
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
        // The 0 ms make this a plain check. A longer wait would block the thread that runs this
        // coroutine, so the waiting is left to eventually(). Samples injected before the router
        // knows the subscriber would find no receiver.
        const auto ready_3 = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(ready_3));
        // A sample for another key must not reach the inbox.
        EXPECT_EQ(router.inject("ulmex/devices/d2/commands/inbox", "not ours"), 0u);
        // All fifty samples are injected before the first one is taken, so they have to wait in
        // order. The 1 returned for each, against the 0 for the other key, shows that the router
        // found a match.
        for (int i = 0; i < 50; ++i) EXPECT_EQ(router.inject(kInbox, "command " + std::to_string(i)), 1u);
        for (int i = 0; i < 50; ++i) {
            auto sample = co_await (*inbox)->next();
            CO_ASSERT_TRUE(sample.has_value());
            EXPECT_EQ(sample->key, kInbox);
            EXPECT_EQ(sample->payload, bytes_of("command " + std::to_string(i)));
        }
        // After exactly fifty samples nothing may be left over, neither a duplicate nor the sample
        // for the other key.
        EXPECT_FALSE((*inbox)->try_next().has_value());
        co_await (*session)->close();
        // With the session closed and the inbox empty, next() has to return an error instead of
        // suspending for a sample that can no longer come.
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
        // A successful put() does not mean that the router has the sample, so the order is
        // compared only once all twenty are in.
        const auto ready_4 = [&] { return router.puts().size() == 20; };
        CO_ASSERT_TRUE(co_await eventually(ready_4));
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
            // t is captured by value because the loop goes on to change it. shared and failures
            // are captured by reference, which holds because the threads are joined before either
            // goes out of scope.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 250; ++i) {
                    const auto payload = fmt::format("t{}-{}", t, i);
                    if (!shared->put("ulmex/devices/d1/logs", payload)) ++failures;
                }
            });
        }
        // join() blocks the thread that runs this coroutine until all 4 x 250 puts have returned,
        // so put() must take them without help from this thread. The order between threads is
        // open, so only the total of 1000 is checked.
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures.load(), 0);
        const auto ready_5 = [&] { return router.puts().size() == 1000; };
        EXPECT_TRUE(co_await eventually(ready_5));
        co_await shared->close();
    });
}

TEST(ZenohSession, RefusesInvalidKeyExpressions) {
    FakeZenohRouter router;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(session.has_value());
        // The double slash leaves an empty chunk in the key, and the error has to name both the
        // problem and the key.
        auto put = (*session)->put("ulmex//status", "x");
        CO_ASSERT_TRUE(!put.has_value());
        EXPECT_EQ(put.error().text(), "zenoh: invalid key expression: empty chunk: ulmex//status");
        // Zenoh key expressions in general allow a * chunk, but declare_subscriber has to turn
        // this one down.
        auto wild = co_await (*session)->declare_subscriber("ulmex/devices/*/commands/inbox");
        CO_ASSERT_TRUE(!wild.has_value());
        EXPECT_TRUE(wild.error().text().starts_with("zenoh: invalid key expression: ")) << wild.error().text();
        co_await (*session)->close();
        // The session object can still be called after close(); the put gets an error of its own,
        // different from the one for a link that is down.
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
        // The callback writes to a vector in this coroutine's frame, so the session is closed
        // before the coroutine ends.
        options.on_link_state = [&](LinkState s) { states.push_back(s); };
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        auto inbox = co_await (*session)->declare_subscriber(kInbox);
        CO_ASSERT_TRUE(inbox.has_value());
        const auto ready_6 = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(ready_6));
        router.inject(kInbox, "before");
        auto first = co_await (*inbox)->next();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->payload, bytes_of("before"));

        // The test declares the subscriber only once. After the restart the router can learn of it
        // again only from the session, and the same inbox object has to go on receiving.
        router.restart();
        const auto ready_7 = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(ready_7));
        EXPECT_EQ((*session)->link_state(), LinkState::Up);
        EXPECT_EQ(router.inject(kInbox, "after"), 1u);
        auto second = co_await (*inbox)->next();
        CO_ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->payload, bytes_of("after"));
        // An Up state before and after would also fit a link that never broke; the recorded
        // Reconnecting shows that it did.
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
        // A put made before the session has noticed the loss could still be accepted, so the new
        // state is awaited first.
        const auto ready_8 = [&] { return (*session)->link_state() == LinkState::Reconnecting; };
        CO_ASSERT_TRUE(co_await eventually(ready_8));
        auto lost = (*session)->put("ulmex/devices/d1/status", "lost");
        CO_ASSERT_TRUE(!lost.has_value());
        EXPECT_EQ(lost.error().text(), "zenoh: link down: put dropped");
        std::vector<std::uint8_t> waiting(1, std::uint8_t{'w'});
        // async_put waits for room in a full queue, but a link that is down is another matter: it
        // must fail like put() instead of waiting for the router to return.
        auto waited = co_await (*session)->async_put("ulmex/devices/d1/status", std::move(waiting));
        CO_ASSERT_TRUE(!waited.has_value());
        EXPECT_EQ(waited.error().text(), "zenoh: link down: put dropped");
        router.start();
        const auto ready_9 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(ready_9));
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "kept").has_value());
        const auto ready_10 = [&] { return router.puts().size() == 1; };
        CO_ASSERT_TRUE(co_await eventually(ready_10));
        // A put wrongly kept during the outage could arrive after "kept". The 50 ms give it time
        // to show up before the count is checked again.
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
        // A stall during the handshake would test the open instead, so the router's session has to
        // exist first.
        const auto ready_11 = [&] { return router.sessions() == 1; };
        CO_ASSERT_TRUE(co_await eventually(ready_11));
        router.set_stalled(true);
        const auto payload = pattern(60'000);
        auto executor = co_await boost::asio::this_coro::executor;
        std::size_t accepted = 0;
        // Stays empty until a put is turned down, which also ends the loop below. If none ever is,
        // the bound of 5,000 puts, 300 MB of payload, ends it.
        std::optional<qelt_core::CoreError> refused;
        // The writer gets a turn after every put, so that the queue fills only once the
        // sockets' buffers are full, whatever their size.
        for (int i = 0; i < 5'000 && !refused; ++i) {
            auto put = (*session)->put("ulmex/devices/d1/logs", payload);
            if (put) {
                // Each accepted put must reach the router in the end, so the later totals build on
                // this count: accepted + 1 with the waiting async_put, accepted + 2 with "after".
                ++accepted;
            } else {
                refused = put.error();
            }
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
        CO_ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->text(), "zenoh: send queue full: put dropped");
        // A full queue is not a lost link, so the state has to stay Up.
        EXPECT_EQ((*session)->link_state(), LinkState::Up);

        bool waited_done = false;
        // Spawned apart because this coroutine must go on to lift the stall; awaiting async_put
        // here would wait for room that nothing makes. The lambda itself is handed over, not the
        // result of calling it, so asio keeps the captures for as long as the coroutine runs.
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
        const auto ready_12 = [&] { return waited_done; };
        CO_ASSERT_TRUE(co_await eventually(ready_12, 30s));
        const auto ready_13 = [&] { return router.puts().size() == accepted + 1; };
        CO_ASSERT_TRUE(co_await eventually(ready_13, 30s));
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/logs", "after").has_value());
        const auto ready_14 = [&] { return router.puts().size() == accepted + 2; };
        CO_ASSERT_TRUE(co_await eventually(ready_14, 30s));
        const auto puts = router.puts();
        // i + 1 < size() leaves out the last entry, the "after" put, and does not wrap around on
        // an empty list as size() - 1 would.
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
            // ++ups is reached only for Up, because || stops at the first true operand. The first
            // Up belongs to the open, when held is still empty, so it must return here. Later ones
            // count from 2, which matches the rounds below.
            if (s != LinkState::Up || ++ups == 1) return;
            // The put is made inside the callback, so the session must already accept puts at the
            // moment it reports Up.
            EXPECT_TRUE(held->put("ulmex/devices/d1/status", "back " + std::to_string(ups.load())).has_value());
        };
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        held = *session;
        for (int round = 2; round <= 4; ++round) {
            router.restart();
            // Round 2 expects one put and round 4 three, one for each restart. Waiting for it also
            // keeps the next restart from cutting off this round's put.
            const auto ready_15 = [&] { return router.puts().size() == std::size_t(round - 1); };
            CO_ASSERT_TRUE(co_await eventually(ready_15));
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
        // Three leases of 300 ms have passed without a put, so application traffic cannot be what
        // kept the link up.
        EXPECT_EQ(lost.load(), 0);
        router.set_silent(true);
        const auto silent_at = std::chrono::steady_clock::now();
        const auto ready_16 = [&] { return lost.load() >= 1; };
        CO_ASSERT_TRUE(co_await eventually(ready_16, 3000ms));
        // With a lease of 300 ms and a last keep-alive up to 75 ms old, the loss can be noticed
        // 225 ms after the silence begins at the earliest. The lower limit of 200 ms leaves 25 ms
        // to spare.
        const auto detected_after = std::chrono::steady_clock::now() - silent_at;
        // The last keep-alive came at most a quarter lease before the silence began.
        EXPECT_GE(detected_after, 200ms);
        EXPECT_LT(detected_after, 1500ms);
        router.set_silent(false);
        const auto ready_17 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(ready_17));
        co_await (*session)->close();
    });
}

// The draw pinned to the top of each step: the waits are the steps themselves.
SessionOptions top_of_each_step(std::shared_ptr<qelt_test::FakeClock> clock) {
    SessionOptions options;
    options.clock = std::move(clock);
    // Waits are otherwise drawn at random within a step, and a test could not name the sleep it
    // expects. The steps stay at the session's defaults, which the tests using this expect to run
    // from 2 s up to 30 s.
    options.reconnect_draw = [] { return 1.0; };
    return options;
}

TEST(ZenohSession, BacksOffTwoFourEightSixteenThirtySecondsUnderAFakeClock) {
    FakeZenohRouter router;
    auto clock = std::make_shared<qelt_test::FakeClock>();
    // Only the back-off sleep is pending while the link is down between attempts.
    const auto waiting = [&](Clock::Duration wait) {
        // Both values are needed: the last recorded sleep may have ended already, and a pending
        // sleep may be a keep-alive or lease timer of a link that is still up.
        auto sleeps = clock->sleeps();
        return clock->pending_sleeps() == 1 && !sleeps.empty() && sleeps.back() == wait;
    };
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router), top_of_each_step(clock));
        CO_ASSERT_TRUE(session.has_value());
        // Attempts against the stopped router are not accepted, so this total may grow by only
        // one, for the attempt that succeeds.
        const auto accepted = router.connections_accepted();
        router.stop();
        const auto ready_18 = [&] { return (*session)->link_state() == LinkState::Reconnecting; };
        CO_ASSERT_TRUE(co_await eventually(ready_18));
        for (Clock::Duration wait : {2s, 4s, 8s, 16s, 30s}) {
            const auto ready_19 = [&] { return waiting(wait); };
            CO_ASSERT_TRUE(co_await eventually(ready_19));
            // The clock moves only once the session is asleep, since time that passes before it
            // asks would not count towards the wait. The loop covers 2 + 4 + 8 + 16 + 30 = 60 s of
            // the outage.
            clock->advance(wait);
        }
        // The sixth wait is 30 s again; the router is back before it ends.
        const auto ready_20 = [&] { return waiting(30s); };
        CO_ASSERT_TRUE(co_await eventually(ready_20));
        EXPECT_EQ((*session)->link_state(), LinkState::Reconnecting);
        router.start();
        clock->advance(30s);
        const auto ready_21 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(ready_21));
        EXPECT_EQ(router.connections_accepted(), accepted + 1);
        co_await (*session)->close();
    });
}

// A loss that heals within the back-off is no problem worth reporting; one that lasts is.
TEST(ZenohSession, ALinkLossIsInfoUntilItHasLastedThirtySeconds) {
    // Captured from info upwards because the first report of a loss is an Info event.
    qelt_test::LogCapture logs("info");
    FakeZenohRouter router;
    auto clock = std::make_shared<qelt_test::FakeClock>();
    const auto waiting = [&](Clock::Duration wait) {
        auto sleeps = clock->sleeps();
        return clock->pending_sleeps() == 1 && !sleeps.empty() && sleeps.back() == wait;
    };
    const auto warnings = [&] {
        // Counts warnings whatever their text. Next to the search by message further down, this
        // shows that the expected warning is also the only one.
        std::size_t n = 0;
        for (const auto& e : logs.events()) n += e.level == qelt_core::log::Level::Warn ? 1 : 0;
        return n;
    };
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router), top_of_each_step(clock));
        CO_ASSERT_TRUE(session.has_value());
        router.stop();
        const auto ready_22 = [&] { return (*session)->link_state() == LinkState::Reconnecting; };
        CO_ASSERT_TRUE(co_await eventually(ready_22));
        // Read without polling, so the event must have been logged by the time the state shows
        // Reconnecting.
        const auto lost = logs.with_message("zenoh link lost; reconnecting");
        CO_ASSERT_TRUE(lost.size() == 1);
        EXPECT_EQ(lost[0].level, qelt_core::log::Level::Info);
        // Attempts at 2, 6 and 14 s fail: still quiet.
        for (Clock::Duration wait : {2s, 4s, 8s}) {
            const auto ready_23 = [&] { return waiting(wait); };
            CO_ASSERT_TRUE(co_await eventually(ready_23));
            clock->advance(wait);
        }
        // A pending 16 s sleep shows that the attempt at 2 + 4 + 8 = 14 s is over. Counting
        // warnings before that would be too early to prove anything.
        const auto ready_24 = [&] { return waiting(16s); };
        CO_ASSERT_TRUE(co_await eventually(ready_24));
        EXPECT_EQ(warnings(), 0u);
        // The attempt at 30 s fails too: one warning, and no more for the same outage.
        clock->advance(16s);
        const auto ready_25 = [&] { return waiting(30s); };
        CO_ASSERT_TRUE(co_await eventually(ready_25));
        // Takes the outage to 60 s and through one more failed attempt, which must not repeat the
        // warning.
        clock->advance(30s);
        const auto ready_26 = [&] { return waiting(30s); };
        CO_ASSERT_TRUE(co_await eventually(ready_26));
        EXPECT_EQ(logs.with_message("zenoh link down for more than 30 s; still reconnecting").size(), 1u);
        EXPECT_EQ(warnings(), 1u);
        router.start();
        clock->advance(30s);
        const auto ready_27 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(ready_27));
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
        const auto ready_28 = [&] { return (*session)->link_state() == LinkState::Reconnecting; };
        CO_ASSERT_TRUE(co_await eventually(ready_28));
        const auto start = std::chrono::steady_clock::now();
        co_await (*session)->close();
        // The back-off is set to 5 s, so a close() that sat out the sleep could take far longer
        // than this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_EQ((*session)->link_state(), LinkState::Closed);
        // The inbox has to end too, although there is no link over which to undeclare it.
        EXPECT_TRUE((*inbox)->is_closed());
        co_await (*session)->close();  // idempotent
    });
}

class LargePayloads : public ::testing::TestWithParam<bool> {};

// The router's chains come best effort (as zenoh-pico sends them) or reliable; ours must
// start with the "first" marker, or a patch-1 peer ignores them.
TEST_P(LargePayloads, AreFragmentedAndReassembledBothWays) {
    FakeZenohRouter::Options router_options;
    // Small batches force fragments: the 100,000 bytes sent need at least 98 batches of 1024
    // bytes, and the 70,000 received at least 69.
    router_options.batch_size = 1024;
    router_options.best_effort_fragments = GetParam();
    FakeZenohRouter router(router_options);
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config_for(router));
        CO_ASSERT_TRUE(session.has_value());
        const auto big = pattern(100'000);
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/logs", big).has_value());
        // Follows directly behind the large put and must neither overtake it nor end up inside its
        // chain.
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "small after big").has_value());
        const auto ready_29 = [&] { return router.puts().size() == 2; };
        CO_ASSERT_TRUE(co_await eventually(ready_29));
        auto puts = router.puts();
        EXPECT_EQ(puts[0].payload, big);
        EXPECT_EQ(puts[1].payload, bytes_of("small after big"));

        auto inbox = co_await (*session)->declare_subscriber(kInbox);
        CO_ASSERT_TRUE(inbox.has_value());
        const auto ready_30 = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(ready_30));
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
        // Equal payloads alone would not show a missing marker if this router put the chain
        // together regardless, so the markers are counted separately.
        EXPECT_EQ(router.unmarked_fragments(), 0u);
        EXPECT_EQ(router.rejected_batches(), 0u);
        co_await (*session)->close();
    });
}

INSTANTIATE_TEST_SUITE_P(RouterChains, LargePayloads, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BestEffort" : "Reliable"; });

// Builds one batch by hand, a FRAME holding one PUSH, so that a test can choose the sequence
// number and send a key that is not valid. The order is fixed: frame header, sequence number, push
// header, scope, key length and key, PUT, payload length and payload. Scope 0 refers to no
// declared prefix, so the key is written in full. Nothing is checked here.
std::vector<std::uint8_t> raw_push_frame(std::uint64_t sn, std::string_view key, std::string_view payload) {
    std::vector<std::uint8_t> batch{0x25};  // FRAME | R
    const auto varint = [&](std::uint64_t v) {
        // Seven bits go into each byte, lowest first, and the top bit says that more follow. 5000
        // becomes 0x88 0x27, because 5000 & 0x7F is 8 and 5000 >> 7 is 39. Values up to 127 take
        // one byte, and so does 0.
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
        const auto ready_31 = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(ready_31));
        const auto accepted = router.connections_accepted();
        std::string hostile;
        // Together with the final x this makes 601 characters. Matched as a pattern against the
        // inbox key by code that backtracks, so many ** chunks could take practically forever; the
        // session has to drop the sample and stay responsive.
        for (int i = 0; i < 200; ++i) hostile += "**/";
        hostile += "x";
        router.send_raw_batch(raw_push_frame(5000, hostile, "freeze"));
        router.send_raw_batch(raw_push_frame(5001, "ulmex/devices/*/commands/inbox", "wild"));
        router.send_raw_batch(raw_push_frame(5002, "ulmex//devices", "malformed"));
        // The frames travel in order on one link, so if this sample is the first to come out of
        // the inbox, the three before it were dropped.
        router.send_raw_batch(raw_push_frame(5003, kInbox, "real"));
        auto got = co_await (*inbox)->next();
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->payload, bytes_of("real"));
        EXPECT_FALSE((*inbox)->try_next().has_value());
        // A bad key may cost the sample but not the link, so there must have been no reconnect.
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
        // Two pending sleeps mean that both the keep-alive and the lease timer are set. Moving the
        // clock earlier would not count for a timer that starts later.
        const auto ready_32 = [&] { return clock->pending_sleeps() == 2; };
        CO_ASSERT_TRUE(co_await eventually(ready_32));
        const auto accepted = router.connections_accepted();
        for (int i = 0; i < 20; ++i) {
            // A put and a keep-alive due at the same moment, in both orders. The router's
            // own keep-alives run on the real clock: one by hand keeps our lease watch calm.
            router.send_raw_batch({0x04});
            if (i % 2 == 0) {
                EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "x").has_value());
            }
            // 2.5 s is a quarter of the 10 s lease, when a keep-alive falls due. Even rounds make
            // the put just before that moment, odd rounds just after it. Twenty rounds move the
            // clock by 50 s, five whole leases, so the lease watch has to be fed along the way.
            clock->advance(2500ms);
            if (i % 2 == 1) {
                EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "y").has_value());
            }
            // Each round waits for its own put, so that one round's traffic does not run into the
            // next.
            const auto ready_33 = [&] { return router.puts().size() == std::size_t(i + 1); };
            CO_ASSERT_TRUE(co_await eventually(ready_33));
        }
        const auto ready_34 = [&] { return router.puts().size() == 20; };
        CO_ASSERT_TRUE(co_await eventually(ready_34));
        EXPECT_EQ(router.rejected_batches(), 0u);
        // A link that was dropped and restored would also end in the Up state; the unchanged count
        // rules that out.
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
        // The length of a zenoh batch on a stream link is a 16-bit number, so 300,000 bytes need
        // at least five batches whatever size is agreed.
        const auto big = pattern(300'000);
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/logs", big).has_value());
        const auto ready_35 = [&] { return router.puts().size() == 1; };
        CO_ASSERT_TRUE(co_await eventually(ready_35));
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
        const auto ready_36 = [&] { return router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(ready_36));
        (*inbox)->undeclare();
        // undeclare() is not awaited, so the router may learn of it a little later; this is the
        // earlier check turned round.
        const auto ready_37 = [&] { return !router.wait_for_subscriber(kInbox, 0ms); };
        CO_ASSERT_TRUE(co_await eventually(ready_37));
        // The session is still open here. The inbox ends by itself, with the same error that
        // closing the session gives.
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
        const auto ready_38 = [&] { return clock->pending_sleeps() == 2; };
        CO_ASSERT_TRUE(co_await eventually(ready_38));  // keep-alive, lease
        // Just short of the 2500 ms at which the first keep-alive is due. Absence cannot be polled
        // for, so the 30 ms of real time below give a premature one the chance to arrive.
        clock->advance(2400ms);
        co_await zenoh_test::sleep_ms(30);
        EXPECT_EQ(router.keep_alives_received(), 0u);
        clock->advance(100ms);
        const auto ready_39 = [&] { return router.keep_alives_received() == 1; };
        EXPECT_TRUE(co_await eventually(ready_39));
        // Traffic within the interval stands in for a keep-alive.
        clock->advance(1000ms);
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "x").has_value());
        // The put has to go out while the clock stands at 3500 ms, so its arrival is awaited
        // before time moves on.
        const auto ready_40 = [&] { return router.puts().size() == 1; };
        CO_ASSERT_TRUE(co_await eventually(ready_40));
        // The clock now reaches 2500 + 1000 + 1500 = 5000 ms, when a second keep-alive would be
        // due without the put. Counted from the put at 3500 ms the next one is due at 6000 ms, so
        // the total stays at 1.
        clock->advance(1500ms);
        co_await zenoh_test::sleep_ms(30);
        EXPECT_EQ(router.keep_alives_received(), 1u);
        co_await (*session)->close();
    });
}

TEST(ZenohSession, BoundsTheOpenByTheOpenTimeout) {
    auto clock = std::make_shared<qelt_test::FakeClock>();
    run_async([&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        MuteRouter mute(executor);
        auto& held = mute.held;
        const auto endpoint = mute.endpoint();
        std::vector<std::string> endpoints{endpoint};
        auto config = build_client_config(endpoints, "", "");
        SessionOptions options;
        options.clock = clock;
        bool advanced = false;
        auto advance = [&]() -> boost::asio::awaitable<void> {
            // An open socket and one pending sleep together mean that the connection is made and
            // the time limit is running. Time advanced before that would not count against the
            // limit.
            const auto ready_41 = [&] { return held.is_open() && clock->pending_sleeps() == 1; };
            co_await eventually(ready_41);
            clock->advance(10s);
            advanced = true;
        };
        // Started first, because Session::open holds up this coroutine until the time-out that
        // advance() brings about. The lambda is a named local since its coroutine reads the
        // captures from that object, which has to live on while the coroutine runs.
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
        const auto ready_42 = [&] { return lost.load() == 1; };
        CO_ASSERT_TRUE(co_await eventually(ready_42));
        const auto ready_43 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(ready_43));
        // Exactly one new connection: the frame ended the old link, and the first attempt
        // afterwards succeeded.
        EXPECT_EQ(router.connections_accepted(), accepted + 1);
        co_await (*session)->close();
    });
}

// What a router that completes the handshake and then sends what no peer may send does to
// every link: FRAME sn 1001 with a PUSH carrying an unknown mandatory extension.
const std::vector<std::uint8_t> kBreaksTheLink{0x25, 0xE9, 0x07, 0xBD, 0x00, 0x01, 'a', 0x14, 0x01, 0x00};

// The back-off sleep a session asks for once its link is down, under its own fake clock.
boost::asio::awaitable<std::optional<Clock::Duration>> reconnect_wait(Session& session, qelt_test::FakeClock& clock) {
    // Keep-alive and lease sleeps belong to a link that is up, so the single sleep pending in
    // Reconnecting is the back-off and the last one recorded is its length. This works only if no
    // other session shares the clock.
    const auto asleep = [&] { return session.link_state() == LinkState::Reconnecting && clock.pending_sleeps() == 1; };
    const bool asked = co_await eventually(asleep);
    // No value means that the session was not seen in its back-off within five seconds; a caller
    // has to check for this before it uses the wait.
    if (!asked) co_return std::nullopt;
    co_return clock.sleeps().back();
}

// Agents whose router vanished at one instant must not come back to it at one instant.
TEST(ZenohSession, ReconnectWaitsOfManySessionsAreSpreadOverTheFirstStep) {
    FakeZenohRouter router;
    constexpr int kSessions = 12;
    std::vector<std::shared_ptr<qelt_test::FakeClock>> clocks;
    for (int i = 0; i < kSessions; ++i) clocks.push_back(std::make_shared<qelt_test::FakeClock>());
    std::vector<Clock::Duration> waits;
    run_async([&]() -> boost::asio::awaitable<void> {
        std::vector<std::shared_ptr<Session>> sessions;
        for (auto& clock : clocks) {
            SessionOptions options;
            options.clock = clock;
            auto session = co_await Session::open(config_for(router), options);
            CO_ASSERT_TRUE(session.has_value());
            sessions.push_back(*session);
        }
        // The clocks stand still from here on, so each session stays in its first back-off sleep
        // while the others are looked at in turn.
        router.drop_links();
        for (int i = 0; i < kSessions; ++i) {
            auto wait = co_await reconnect_wait(*sessions[i], *clocks[i]);
            CO_ASSERT_TRUE(wait.has_value());
            waits.push_back(*wait);
        }
        for (auto& session : sessions) co_await session->close();
    });
    // These checks sit outside the coroutine, where ASSERT_* can return. The size check also
    // catches a coroutine that ended early.
    ASSERT_EQ(waits.size(), static_cast<std::size_t>(kSessions));
    for (auto wait : waits) {
        EXPECT_GE(wait, 0s);
        EXPECT_LE(wait, 2s);
    }
    // A set keeps equal values once, so two sessions with the same wait would make it smaller than
    // the list.
    EXPECT_EQ(std::set<Clock::Duration>(waits.begin(), waits.end()).size(), waits.size());
}

// Each link of a router that breaks it at once counts as a failed attempt: the waits climb to
// the cap instead of starting over after every handshake; a link that stayed up 30 s resets them.
TEST(ZenohSession, ARouterThatBreaksEveryLinkIsTriedEverMoreRarely) {
    FakeZenohRouter::Options router_options;
    // An hour on both sides, so that moving the fake clock by up to 30 s cannot let a lease run
    // out and end a link for another reason.
    router_options.lease = std::chrono::hours(1);
    FakeZenohRouter router(router_options);
    auto clock = std::make_shared<qelt_test::FakeClock>();
    std::vector<Clock::Duration> waits;
    std::optional<Clock::Duration> after_a_good_link;
    run_async([&]() -> boost::asio::awaitable<void> {
        SessionOptions options;
        options.clock = clock;
        options.lease = std::chrono::hours(1);  // only the router's garbage ends a link here
        auto session = co_await Session::open(config_for(router), options);
        CO_ASSERT_TRUE(session.has_value());
        for (int link = 0; link < 7; ++link) {
            // Both ends have to see the link, since a frame sent before the router has its session
            // could miss the client.
            const auto linked = [&] { return (*session)->link_state() == LinkState::Up && router.sessions() == 1; };
            CO_ASSERT_TRUE(co_await eventually(linked));
            router.send_raw_batch(kBreaksTheLink);
            auto wait = co_await reconnect_wait(**session, *clock);
            CO_ASSERT_TRUE(wait.has_value());
            waits.push_back(*wait);
            // Ends the sleep exactly, without letting the new link age on the fake clock; a link
            // that reached 30 s would start the steps over.
            clock->advance(*wait);
        }
        const auto ready_44 = [&] { return (*session)->link_state() == LinkState::Up; };
        CO_ASSERT_TRUE(co_await eventually(ready_44));
        // The link came up with the clock standing still, so this single move makes it 30 s old,
        // the age that resets the back-off.
        clock->advance(30s);
        const auto ready_45 = [&] { return router.sessions() == 1; };
        CO_ASSERT_TRUE(co_await eventually(ready_45));
        router.send_raw_batch(kBreaksTheLink);
        after_a_good_link = co_await reconnect_wait(**session, *clock);
        co_await (*session)->close();
    }, 20s);
    ASSERT_EQ(waits.size(), 7u);
    // The step doubles from 2 s up to a cap of 30 s. The first wait may start at zero, later ones
    // lie in the upper half of their step: the fourth step is 16 s and gives 8 to 16 s, the fifth
    // would be 32 s, is capped at 30 s and gives 15 to 30 s.
    const std::pair<Clock::Duration, Clock::Duration> steps[] = {{0s, 2s},   {2s, 4s},   {4s, 8s},  {8s, 16s},
                                                                 {15s, 30s}, {15s, 30s}, {15s, 30s}};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_GE(waits[i], steps[i].first) << "link " << i;
        EXPECT_LE(waits[i], steps[i].second) << "link " << i;
    }
    ASSERT_TRUE(after_a_good_link.has_value());
    // Without the reset this wait would again be at least 15 s, so the limit of the first step
    // tells the two cases apart.
    EXPECT_LE(*after_a_good_link, 2s);
}

// A stop asked for while a router accepts the connection and never answers the handshake
// ends the open then, not at the open time-out (which never comes under the fake clock).
TEST(ZenohSession, ACancelledOpenEndsWhateverTheRouterDoes) {
    // Covers a cancel in the middle of the handshake and one made before the open has begun.
    for (const bool before : {false, true}) {
        auto clock = std::make_shared<qelt_test::FakeClock>();
        run_async([&]() -> boost::asio::awaitable<void> {
            auto executor = co_await boost::asio::this_coro::executor;
            MuteRouter mute(executor);
            auto& held = mute.held;
            std::vector<std::string> endpoints{mute.endpoint()};
            auto config = build_client_config(endpoints, "", "");
            SessionOptions options;
            options.clock = clock;
            qelt_core::transport::http::CancelHandle stop;
            // The test cancels through stop after this assignment, so the handle in the options
            // has to share its state.
            options.cancel = stop;
            if (before) stop.cancel();
            auto stopper = [&]() -> boost::asio::awaitable<void> {
                const auto ready_46 = [&] { return held.is_open(); };
                co_await eventually(ready_46);
                stop.cancel();
            };
            // Not needed when the cancel came first. The open may then end without ever
            // connecting, so held could stay closed, which is also why it is checked only in the
            // other case.
            if (!before) boost::asio::co_spawn(executor, stopper(), boost::asio::detached);
            auto session = co_await Session::open(*config, options);
            CO_ASSERT_TRUE(!session.has_value());
            EXPECT_EQ(session.error().kind(), qelt_core::ErrorKind::Cancelled) << session.error().text();
            if (!before) {
                // The accepted socket was never closed on this side, so it was the cancel that
                // ended the open and not a dropped connection.
                EXPECT_TRUE(held.is_open());
            }
        });
    }
}

}  // namespace
