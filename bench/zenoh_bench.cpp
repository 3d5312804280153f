// Publish throughput and round trip of the Zenoh client session against the fake router on
// loopback, for 200-byte messages. The anchor is the same traffic over a bare loopback TCP
// socket (200-byte writes to a reading thread, and a 200-byte echo), measured in the same run.
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/fake_zenoh_router.hpp"
#include "transport/zenoh/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace qelt_core::transport::zenoh;

constexpr std::size_t kMessage = 200;
constexpr const char* kInbox = "ulmex/devices/bench/commands/inbox";
constexpr const char* kStatus = "ulmex/devices/bench/status";

// A session on its own io thread, connected to a fake router.
struct Rig {
    qelt_test::FakeZenohRouter router;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    std::shared_ptr<Session> session;

    Rig() {
        std::vector<std::string> endpoints{router.endpoint()};
        auto config = build_client_config(endpoints, "", "");
        auto opened = asio::co_spawn(io, Session::open(*config), asio::use_future).get();
        if (!opened) throw std::runtime_error(opened.error().text());
        session = *opened;
    }
    ~Rig() {
        asio::co_spawn(io, session->close(), asio::use_future).get();
        session.reset();
        work.reset();
        thread.join();
    }
};

void BM_ZenohPublish200(benchmark::State& state) {
    Rig rig;
    const std::vector<std::uint8_t> payload(kMessage, 0x5A);
    std::size_t sent = 0;
    for (auto _ : state) {
        rig.session->put(kStatus, payload);
        // Stay well inside the send queue so that no put is dropped for congestion.
        if (++sent % 1000 == 0) rig.router.wait_for_puts(sent, std::chrono::seconds(30));
    }
    if (!rig.router.wait_for_puts(sent, std::chrono::seconds(30))) state.SkipWithError("puts lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * kMessage));
}
BENCHMARK(BM_ZenohPublish200)->UseRealTime();

void BM_ZenohRoundTrip200(benchmark::State& state) {
    Rig rig;
    rig.router.set_echo(kInbox);
    auto inbox = asio::co_spawn(rig.io, rig.session->declare_subscriber(kInbox), asio::use_future).get();
    if (!inbox || !rig.router.wait_for_subscriber(kInbox, std::chrono::seconds(5))) {
        state.SkipWithError("no subscriber");
        return;
    }
    const std::vector<std::uint8_t> payload(kMessage, 0xA5);
    // The loop runs on the session's own thread, as the daemon's task would.
    auto loop = [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            rig.session->put(kStatus, payload);
            auto sample = co_await (*inbox)->next();
            if (!sample || sample->payload.size() != kMessage) {
                state.SkipWithError("echo lost");
                break;
            }
        }
    };
    asio::co_spawn(rig.io, loop(), asio::use_future).get();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZenohRoundTrip200)->UseRealTime();

// ---- Anchor: the same messages over a bare loopback TCP connection --------------------

struct TcpPair {
    asio::io_context io;
    asio::ip::tcp::socket client{io};
    asio::ip::tcp::socket server{io};
    TcpPair() {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        client.set_option(asio::ip::tcp::no_delay(true));
        server.set_option(asio::ip::tcp::no_delay(true));
    }
};

void BM_TcpAnchorPublish200(benchmark::State& state) {
    TcpPair pair;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(64 * 1024);
        boost::system::error_code ec;
        while (!ec) pair.server.read_some(asio::buffer(buffer), ec);
    });
    std::vector<std::uint8_t> frame(kMessage + 2, 0x5A);
    for (auto _ : state) asio::write(pair.client, asio::buffer(frame));
    pair.client.shutdown(asio::ip::tcp::socket::shutdown_send);
    reader.join();
    done = true;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessage));
}
BENCHMARK(BM_TcpAnchorPublish200)->UseRealTime();

void BM_TcpAnchorRoundTrip200(benchmark::State& state) {
    TcpPair pair;
    std::thread echo([&] {
        std::vector<std::uint8_t> buffer(kMessage);
        boost::system::error_code ec;
        while (true) {
            asio::read(pair.server, asio::buffer(buffer), ec);
            if (ec) return;
            asio::write(pair.server, asio::buffer(buffer), ec);
            if (ec) return;
        }
    });
    std::vector<std::uint8_t> message(kMessage, 0xA5);
    for (auto _ : state) {
        asio::write(pair.client, asio::buffer(message));
        asio::read(pair.client, asio::buffer(message));
    }
    pair.client.shutdown(asio::ip::tcp::socket::shutdown_both);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpAnchorRoundTrip200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
