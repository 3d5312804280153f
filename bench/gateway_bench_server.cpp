// The serving gateway and a fast fake engine, for bench/gateway_bench.sh, each in a process of
// its own so that the script can pin them to cores apart and the profile of one is its own:
//   gateway_bench_server engine THREADS              prints "upstream=PORT pid=PID"
//   gateway_bench_server gateway UPSTREAM LOOPS      prints "gateway=PORT pid=PID"
// Each serves until its standard input closes.
//
// The engine answers POST /v1/chat/completions with a small JSON completion, or with
// QELT_BENCH_EVENTS server-sent events (default 50) written one by one when the body asks for
// "stream":true; every connection is kept alive.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "foundation/log.hpp"
#include "serve/gateway.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace qelt_core;

namespace {

#if defined(QELT_PROFILE_GENERATE)
extern "C" void __gcov_dump();
#endif

// Ends at once, as a bench process killed mid-run would; a profiling build writes its counts
// first (_Exit skips the exit handlers that would write them).
[[noreturn]] void exit_now() {
#if defined(QELT_PROFILE_GENERATE)
    __gcov_dump();
#endif
    std::_Exit(0);
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kCompletion =
    R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

std::string event_chunk(int i) {
    const std::string event = fmt::format(
        "data: {{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"t{}\"}}}}]}}\n\n", i);
    return fmt::format("{:x}\r\n{}\r\n", event.size(), event);
}

asio::awaitable<void> engine_connection(tcp::socket socket, int events) {
    socket.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    for (;;) {
        bhttp::request<bhttp::string_body> request;
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, request, kTuple);
        if (ec) co_return;
        if (request.body().find("\"stream\":true") == std::string::npos) {
            const std::string reply = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", kCompletion.size(), kCompletion);
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
            if (wec) co_return;
            continue;
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), kTuple); wec) co_return;
        for (int i = 0; i < events; ++i) {
            const std::string chunk = event_chunk(i);
            if (auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(chunk), kTuple); wec) co_return;
        }
        const std::string tail = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 14, "data: [DONE]\n\n");
        if (auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(tail), kTuple); wec) co_return;
    }
}

asio::awaitable<void> engine_accept(tcp::acceptor& acceptor, asio::io_context& io, int events) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
        if (ec) continue;
        auto executor = socket.get_executor();
        asio::co_spawn(executor, engine_connection(std::move(socket), events), asio::detached);
    }
}

asio::awaitable<void> drain_usage(std::shared_ptr<serve::ServeSampleChannel> usage) {
    for (;;) {
        // As the daemon's pump does: one wait, then what else is queued without one.
        auto [ec, sample] = co_await usage->async_receive(kTuple);
        if (ec) co_return;
        for (std::size_t taken = 1; taken < serve::kServeSampleCapacity &&
                                    usage->try_receive([](boost::system::error_code, serve::ServeSample) {});
             ++taken) {
        }
    }
}

int run_engine(unsigned threads) {
    const int events = std::getenv("QELT_BENCH_EVENTS") ? std::atoi(std::getenv("QELT_BENCH_EVENTS")) : 50;
    asio::io_context engine_io;
    tcp::acceptor acceptor(engine_io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(engine_io, engine_accept(acceptor, engine_io, events), asio::detached);
    std::vector<std::thread> engine_pool;
    for (unsigned i = 0; i < threads; ++i) engine_pool.emplace_back([&] { engine_io.run(); });
    std::cout << fmt::format("upstream={} pid={}", acceptor.local_endpoint().port(), ::getpid()) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    exit_now();
}

int run_gateway(std::uint16_t upstream, std::size_t loops) {
    // The gateway's own warnings on standard error, filtered by QELT_LOG.
    log::init(log::Options{});
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    serve::GatewayOptions options;
    {
        tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        options.port = probe.local_endpoint().port();
    }
    options.limits.max_connections = 65536;
    options.event_loops = loops;
    routing::ServingRoutes routes;
    routes.backend_port = upstream;
    WatchSender<routing::SharedServingRoutes> routes_cell(std::make_shared<const routing::ServingRoutes>(routes));
    WatchSender<serve::SharedNames> origins(std::make_shared<const std::set<std::string>>());
    WatchSender<serve::SharedNames> offers(std::make_shared<const std::set<std::string>>());
    WatchSender<serve::SharedSignals> signals(std::make_shared<const routing::SignalSnapshot>());
    WatchSender<credential::CredentialState> credentials(credential::empty_verifier());
    WatchSender<bool> lan_switch(false);
    WatchSender<bool> lan_state(false);
    auto bound = lan_state.subscribe();
    auto usage = std::make_shared<serve::ServeSampleChannel>(io, serve::kServeSampleCapacity);
    serve::GatewayInputs inputs{routes_cell.subscribe(), origins.subscribe(), offers.subscribe(), signals.subscribe(),
                                credentials.subscribe(), lan_switch.subscribe(), std::move(lan_state), usage,
                                nullptr, std::make_shared<routing::Router>(),
                                std::make_shared<routing::Breaker>(system_clock()), system_clock()};
    asio::co_spawn(io, serve::run_serving_proxy(std::move(inputs), options), [](std::exception_ptr, Status status) {
        if (!status) std::cerr << "gateway: " << status.error().text() << "\n";
    });
    // As in the daemon: one thread takes the usage samples and the listener's work.
    asio::co_spawn(io, drain_usage(usage), asio::detached);
    std::thread runner([&] { io.run(); });
    while (!bound.has_changed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::cout << fmt::format("gateway={} pid={}", *options.port, ::getpid()) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    exit_now();
}

}  // namespace

int main(int argc, char** argv) {
    // Room for the idle-connection measurement.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "engine" && argc == 3) return run_engine(static_cast<unsigned>(std::max(1, std::atoi(argv[2]))));
    if (role == "gateway" && argc == 4) {
        return run_gateway(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))));
    }
    std::cerr << "usage: gateway_bench_server engine THREADS | gateway UPSTREAM_PORT LOOPS\n";
    return 2;
}
