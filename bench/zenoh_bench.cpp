// Publish throughput and round trip of the Zenoh client session against the fake router on
// loopback, for 200-byte messages, beside anchors over a bare loopback TCP socket measured
// in the same run:
// - publish: the very batches the session writes (each message encoded as a put, packed into
//   frames of the largest batch and written 256 KiB at a time, as the session's writer does)
//   from one thread to a reading thread: what the wire allows with the same batching, so the
//   ratio is the cost of the session itself (its queue, its threads, its router);
// - publish, one write per message: no batching at all, to show what the batching buys;
// - round trip: a 200-byte echo.
// Besides the rates, the CPU time per published message: the session's (the publishing
// thread and the session's io thread together, each also printed alone) against the
// anchor's one thread doing the same encoding, batching and writes. The publishing thread's
// waits for the fake router to catch up are the bench's own and are printed apart.
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>

#include "support/fake_zenoh_router.hpp"
#include "system/thread_name.hpp"
#include "transport/zenoh/batch.hpp"
#include "transport/zenoh/session.hpp"
#include "transport/zenoh/wire.hpp"

namespace {

namespace asio = boost::asio;
using namespace qelt_core::transport::zenoh;

constexpr std::size_t kMessage = 200;
constexpr const char* kInbox = "ulmex/devices/bench/commands/inbox";
constexpr const char* kStatus = "ulmex/devices/bench/status";

double cpu_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A session on its own io thread, connected to a fake router.
struct Rig {
    qelt_test::FakeZenohRouter router;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Named, so that a profile of the bench tells the session's thread from the router's.
    std::thread thread{[this] {
        qelt_core::system::name_current_thread("session-io");
        io.run();
    }};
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

// Waits for the router to hold `count` puts by looking now and then: a thread that waits on
// the router's condition is woken at every put it records, which would charge the router's
// work to the publishing thread's CPU time.
bool await_puts(qelt_test::FakeZenohRouter& router, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!router.wait_for_puts(count, std::chrono::milliseconds(0))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void BM_ZenohPublish200(benchmark::State& state) {
    Rig rig;
    const std::vector<std::uint8_t> payload(kMessage, 0x5A);
    std::size_t sent = 0;
    clockid_t io_clock{};
    pthread_getcpuclockid(rig.thread.native_handle(), &io_clock);
    // The publishing thread's waits for the router (its sleeps, and its turns at the router's
    // lock while the router records puts) are the bench's, not the session's: they are timed
    // apart and left out of the publisher's figure, and printed beside it.
    double waiting = 0;
    const auto timed_await = [&](std::size_t count) {
        const double begin = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        const bool arrived = await_puts(rig.router, count);
        waiting += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - begin;
        return arrived;
    };
    const double caller_begin = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    const double io_begin = cpu_ns(io_clock);
    for (auto _ : state) {
        if (!rig.session->put(kStatus, payload)) {
            state.SkipWithError("put dropped");
            break;
        }
        // Stay well inside the send queue so that no put is dropped for congestion.
        if (++sent % 1000 == 0) timed_await(sent);
    }
    if (!timed_await(sent)) state.SkipWithError("puts lost");
    if (sent > 0) {
        const double messages = static_cast<double>(sent);
        const double caller = (cpu_ns(CLOCK_THREAD_CPUTIME_ID) - caller_begin - waiting) / messages;
        const double io = (cpu_ns(io_clock) - io_begin) / messages;
        state.counters["cpu_ns_per_msg"] = caller + io;
        state.counters["caller_ns_per_msg"] = caller;
        state.counters["io_ns_per_msg"] = io;
        state.counters["bench_wait_ns_per_msg"] = waiting / messages;
    }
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

// Reads and drops everything the client side writes, until it shuts its side down.
std::thread drain(TcpPair& pair) {
    return std::thread([&pair] {
        std::vector<std::uint8_t> buffer(256 * 1024);
        boost::system::error_code ec;
        while (!ec) pair.server.read_some(asio::buffer(buffer), ec);
    });
}

void BM_TcpAnchorPublishSameBatches200(benchmark::State& state) {
    TcpPair pair;
    auto reader = drain(pair);
    const std::vector<std::uint8_t> payload(kMessage, 0x5A);
    TxState tx;
    tx.batch_size = 65'535;
    wire::Bytes message;
    wire::Bytes out;
    BatchBuilder builder(tx, out);
    const auto write_out = [&] {
        builder.finish();
        asio::write(pair.client, asio::buffer(out));
        out.clear();
    };
    const double cpu_begin = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        message.clear();
        wire::encode_push_put(message, kStatus, payload);
        builder.add_network(message);
        if (builder.pending_size() >= 256 * 1024) write_out();
    }
    write_out();
    if (state.iterations() > 0) {
        state.counters["cpu_ns_per_msg"] = (cpu_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_begin) / state.iterations();
    }
    pair.client.shutdown(asio::ip::tcp::socket::shutdown_send);
    reader.join();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessage));
}
BENCHMARK(BM_TcpAnchorPublishSameBatches200)->UseRealTime();

void BM_TcpAnchorPublishWritePerMessage200(benchmark::State& state) {
    TcpPair pair;
    auto reader = drain(pair);
    std::vector<std::uint8_t> frame(kMessage + 2, 0x5A);
    for (auto _ : state) asio::write(pair.client, asio::buffer(frame));
    pair.client.shutdown(asio::ip::tcp::socket::shutdown_send);
    reader.join();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessage));
}
BENCHMARK(BM_TcpAnchorPublishWritePerMessage200)->UseRealTime();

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

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end() && !run.error_occurred) rates_[run.benchmark_name()] = items->second;
            auto cpu = run.counters.find("cpu_ns_per_msg");
            if (cpu != run.counters.end() && !run.error_occurred) cpu_[run.benchmark_name()] = cpu->second;
            auto wait = run.counters.find("bench_wait_ns_per_msg");
            if (wait != run.counters.end() && !run.error_occurred) bench_wait_ = wait->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n200-byte messages, this run (rates in messages per second; ratio: ours / anchor)\n");
        line("publish vs the same batches on a bare socket", "BM_ZenohPublish200", "BM_TcpAnchorPublishSameBatches200",
             "1.00x: the session costs nothing beyond the wire");
        line("publish vs one bare write per message", "BM_ZenohPublish200", "BM_TcpAnchorPublishWritePerMessage200",
             "what batching buys; not a measure of the session");
        line("round trip vs a bare echo", "BM_ZenohRoundTrip200", "BM_TcpAnchorRoundTrip200",
             "1.00x: as fast as a bare echo");
        auto ours = cpu_.find("BM_ZenohPublish200/real_time");
        auto bare = cpu_.find("BM_TcpAnchorPublishSameBatches200/real_time");
        if (ours != cpu_.end() && bare != cpu_.end() && bare->second > 0) {
            std::printf("  %-46s ours %8.0f ns  anchor %8.0f ns  %5.2fx  (goal: within 2x)\n",
                        "CPU per published message vs the same batches", ours->second, bare->second,
                        ours->second / bare->second);
            std::printf("  %-46s %8.0f ns per message, left out of ours\n", "the bench's own waits for the router",
                        bench_wait_);
        }
    }

private:
    void line(const char* what, const std::string& ours, const std::string& anchor, const char* note) {
        auto o = rates_.find(ours + "/real_time");
        auto a = rates_.find(anchor + "/real_time");
        if (o == rates_.end() || a == rates_.end() || a->second <= 0) return;
        std::printf("  %-46s ours %10.0f  anchor %10.0f  %5.2fx  (%s)\n", what, o->second, a->second,
                    o->second / a->second, note);
    }
    std::map<std::string, double> rates_;
    std::map<std::string, double> cpu_;
    double bench_wait_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
