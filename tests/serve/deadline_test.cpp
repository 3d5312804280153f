#include <gtest/gtest.h>

#include <chrono>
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
        std::optional<boost::system::error_code> ended;
        char byte = 0;
        pair.far.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
            ended = deadline.timed_out(ec);
        });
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
            EXPECT_FALSE(ended);
            EXPECT_FALSE(deadline.expired());
        }
    }
}

}  // namespace
