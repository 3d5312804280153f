/*
 * Runs ConnectionDeadline over real loopback sockets whose other end sends nothing, so a read on
 * the watched end has no data to finish with and ends only if the deadline ends it. The read
 * handler passes its error through timed_out(), which is where a deadline's end shows up as
 * Beast's timeout error. One test moves the limit around a waiting read; the other sets equal
 * limits at staggered moments on one io_context and measures how long they lasted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "serve/deadline.hpp"
#include "support/async_run.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using qelt_core::serve::ConnectionDeadline;

// Port 0 lets the system pick a free port. The blocking connect can come before the accept because
// the acceptor is already listening and the kernel queues the connection. Both ends stay open,
// since closing near would end a read on far with end of file.
struct SocketPair {
    explicit SocketPair(asio::io_context& io) : near(io), far(io) {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        near.connect(acceptor.local_endpoint());
        acceptor.accept(far);
    }
    tcp::socket near;
    tcp::socket far;
};

// A read on the connection, with the limit set before it, changed while it waits, or both.
TEST(ConnectionDeadline, AWaitEndsAsATimeoutOnlyOnceItsLatestLimitHasPassed) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> before;  // set before the read starts
        std::optional<std::chrono::milliseconds> later;   // set 20 ms into the read; 0: lifted
        bool times_out;
    };
    const std::vector<Case> cases = {
        {"a short limit", 60ms, std::nullopt, true},
        {"no limit", std::nullopt, std::nullopt, false},
        {"a limit lifted", 60ms, 0ms, false},
        {"a limit pushed back", 60ms, 60s, false},
        {"a limit set while waiting", std::nullopt, 60ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        SocketPair pair(io);
        ConnectionDeadline deadline(pair.far, 60ms);
        if (c.before) deadline.expires_after(*c.before);
        // Empty means the read is still waiting, so the rows without a timeout also catch a read
        // that ended with some other error.
        std::optional<boost::system::error_code> ended;
        char byte = 0;
        pair.far.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
            ended = deadline.timed_out(ec);
        });
        // 20 ms falls well inside the 60 ms limit, so a lift or a push back arrives before the
        // first limit can run out.
        asio::steady_timer change(io, 20ms);
        change.async_wait([&](boost::system::error_code) {
            if (!c.later) return;
            if (c.later->count() == 0) deadline.expires_never();
            else deadline.expires_after(*c.later);
        });
        if (c.times_out) {
            ASSERT_TRUE(qelt_test::run_until(io, [&] { return ended.has_value(); }));
            EXPECT_EQ(*ended, boost::beast::error::timeout);
            EXPECT_TRUE(deadline.expired());
        } else {
            // Ten times the limit, and nothing.
            qelt_test::settle(io, 600ms);
            // In the pushed back row the 60 s limit is still far ahead after 600 ms, so it must
            // look the same as having no limit.
            EXPECT_FALSE(ended);
            EXPECT_FALSE(deadline.expired());
        }
    }
}

// A limit counts from a look of the sweep after it was set, wherever between two looks it was
// set: it never ends before its length has passed.
TEST(ConnectionDeadline, ALimitNeverEndsBeforeItsLengthHasPassed) {
    const std::vector<std::chrono::milliseconds> set_after = {0ms, 2ms, 4ms, 6ms, 9ms, 13ms};
    constexpr auto kLimit = 40ms;
    asio::io_context io;
    // Held by unique_ptr because the handlers capture a reference to the object, which must keep
    // its address while the vector grows.
    struct Watched {
        explicit Watched(asio::io_context& io) : pair(io), deadline(pair.far, 60ms), setter(io) {}
        SocketPair pair;
        ConnectionDeadline deadline;
        asio::steady_timer setter;
        char byte = 0;
        std::chrono::steady_clock::time_point set_at{};
        std::optional<std::chrono::steady_clock::duration> lasted;
    };
    std::vector<std::unique_ptr<Watched>> watched;
    for (const auto offset : set_after) {
        auto& one = *watched.emplace_back(std::make_unique<Watched>(io));
        one.pair.far.async_read_some(asio::buffer(&one.byte, 1), [&one](boost::system::error_code ec, std::size_t) {
            // Any other ending leaves lasted empty, and the wait below then fails instead of
            // measuring the wrong event.
            if (one.deadline.timed_out(ec) == boost::beast::error::timeout) {
                one.lasted = std::chrono::steady_clock::now() - one.set_at;
            }
        });
        one.setter.expires_after(offset);
        one.setter.async_wait([&one](boost::system::error_code) {
            // Stamped just before the limit is set, so the measured span contains the whole limit.
            one.set_at = std::chrono::steady_clock::now();
            one.deadline.expires_after(kLimit);
        });
    }
    ASSERT_TRUE(qelt_test::run_until(io, [&] {
        return std::all_of(watched.begin(), watched.end(), [](const auto& one) { return one->lasted.has_value(); });
    }));
    for (std::size_t i = 0; i < watched.size(); ++i) {
        SCOPED_TRACE(set_after[i].count());
        EXPECT_GE(*watched[i]->lasted, kLimit);
    }
}

}  // namespace
