// A stop signal while the bus is being connected to a router that takes the connection and
// never answers the handshake.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon_harness.hpp"
#include "onboard/session_file.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace daemon_test;
using namespace qelt_core;
namespace asio = boost::asio;
using asio::ip::tcp;

// A listener that takes connections into its backlog and never reads or answers.
class SilentListener {
public:
    explicit SilentListener(std::uint16_t port)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        acceptor_.non_blocking(true);
    }

    // Whether a client has connected by now; the connection is held open.
    bool connected() {
        if (held_) return true;
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return false;
        held_.emplace(std::move(socket));
        return true;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::optional<tcp::socket> held_;
};

// The open time-out is an hour here: only the signal can end the attempt, at the start of the
// daemon or on a reconnect tick after a first attempt that found nobody listening.
TEST(DaemonStop, ASignalEndsAConnectionAttemptToARouterThatNeverAnswers) {
    for (const bool on_reconnect_tick : {false, true}) {
        SCOPED_TRACE(on_reconnect_tick ? "on a reconnect tick" : "at the start");
        qelt_test::LogCapture logs("info");
        DaemonHarness daemon;
        daemon.options().bus_options.open_timeout = std::chrono::hours(1);
        const auto port = unused_loopback_port();
        auto session = daemon.write_session();
        session.transport.endpoints = {"tcp/127.0.0.1:" + std::to_string(port)};
        ASSERT_TRUE(onboard::save_session(daemon.root(), session));

        std::optional<SilentListener> router;
        if (!on_reconnect_tick) router.emplace(port);
        daemon.start();
        if (on_reconnect_tick) {
            ASSERT_TRUE(wait_until([&] { return !logs.with_message("zenoh connect failed; will retry").empty(); }));
            router.emplace(port);
            daemon.clock().advance(std::chrono::seconds(31));
        }
        ASSERT_TRUE(wait_until([&] { return router->connected(); }, 10'000ms));

        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(daemon.wait_for_end(20'000ms));
        EXPECT_TRUE(daemon.result().has_value()) << daemon.result().error().text();
        EXPECT_FALSE(logs.with_message("terminate received; shutting down").empty());
        EXPECT_FALSE(logs.with_message("zenoh connect abandoned: stopping").empty());
        // The clean stop took the running marker away.
        EXPECT_FALSE(std::filesystem::exists(daemon.root() / "state" / "running"));
    }
}

}  // namespace
