// The control socket's Status round trip as the command line makes it (a new connection, one
// request line, one reply line holding a status snapshot of 8 models), through the agent's
// own server and client. The anchor is the same exchange over a bare Unix socket served by a
// plain blocking thread that answers a prepared reply of the same size, measured in the same
// run. Each reports its median and 99th percentile in microseconds.
//
// BM_StatusRequestsResidentGrowth sends 100,000 Status requests over the agent's socket, one
// connection each, and reports the resident memory before and after; the bare socket exchange
// of the same count is the anchor for what the process and the allocator add on their own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/ipc.hpp"
#include "daemon/status.hpp"
#include "foundation/paths.hpp"
#include "ipc/client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace qelt_core;
using namespace qelt_core::daemon;
using namespace qelt_core::ipc;
using namespace qelt_core::status;
using Clock = std::chrono::steady_clock;

StatusSnapshot bench_snapshot() {
    StatusSnapshot s = new_status_snapshot();
    s.phase = AgentPhase::Serving;
    s.transport_connected = true;
    s.device = DeviceView{"device-0123456789", std::string("bench")};
    for (int i = 0; i < 8; ++i) {
        ModelView m;
        m.pipeline_id = "pipeline-" + std::to_string(i);
        m.model_name = "model-" + std::to_string(i) + ".gguf";
        m.alias = "model-" + std::to_string(i);
        m.installed = m.serving = true;
        m.port = 8100;
        m.size_bytes = 4'000'000'000ULL + static_cast<std::uint64_t>(i);
        m.state = "loaded";
        s.models.push_back(std::move(m));
    }
    return s;
}

void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}


// The resident set of this process in KiB, from the kernel's own accounting.
double resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            in >> kib;
            return kib;
        }
        std::getline(in, key);
    }
    return 0;
}

// One blocking Status exchange on a new connection: the reply's size, 0 when it failed.
std::size_t blocking_status_exchange(const sockaddr_un& address) {
    static const std::string request = "\"Status\"\n";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    std::size_t have = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char in[8192];
        for (;;) {
            const ssize_t n = ::read(fd, in, sizeof in);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
            if (in[n - 1] == '\n') break;
        }
    }
    ::close(fd);
    return have;
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

// The anchors' server: a blocking thread on a bare Unix socket that answers every request
// line with one prepared reply, the client connecting anew for each request.
class BareReplyServer {
public:
    BareReplyServer(const sockaddr_un& address, std::string reply)
        : address_(address), reply_(std::move(reply)), listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        listening_ = listener_ >= 0 &&
                     ::bind(listener_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
                     ::listen(listener_, 64) == 0;
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    BareReplyServer(const BareReplyServer&) = delete;
    BareReplyServer& operator=(const BareReplyServer&) = delete;
    ~BareReplyServer() {
        if (listening_) {
            stop_ = true;
            // accept() blocks: one last connection wakes the thread to see the stop.
            const int poke = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(poke, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
            ::close(poke);
            thread_.join();
        }
        if (listener_ >= 0) ::close(listener_);
    }
    bool listening() const { return listening_; }

private:
    void serve() {
        char buffer[256];
        while (!stop_) {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) continue;
            std::string got;
            while (got.find('\n') == std::string::npos) {
                const ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            if (!got.empty()) [[maybe_unused]] auto w = ::write(c, reply_.data(), reply_.size());
            ::close(c);
        }
    }

    sockaddr_un address_;
    std::string reply_;
    int listener_;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr int kGrowthRequests = 100'000;
constexpr int kGrowthWarmUp = 2'000;
constexpr double kGrowthGoalKib = 64;

void report_growth(benchmark::State& state, double before, double after) {
    state.counters["requests"] = kGrowthRequests;
    state.counters["rss_before_kib"] = before;
    state.counters["rss_after_kib"] = after;
    state.counters["growth_kib"] = after - before;
    state.counters["goal_growth_kib"] = kGrowthGoalKib;
}

void BM_ControlSocketStatus(benchmark::State& state) {
    qelt_test::TempDir dir;
    const Root root = dir.path();
    if (!ensure_store_dirs(root)) {
        state.SkipWithError("no data root");
        return;
    }
    asio::io_context server_io;
    auto work = asio::make_work_guard(server_io);
    WatchSender<StatusSnapshot> status(bench_snapshot());
    auto commands = make_local_command_channel(server_io.get_executor());
    auto lock = std::make_shared<const AgentLock>(std::move(*acquire_agent_lock(root)));
    asio::co_spawn(server_io, ipc_listener_task(root, lock, status.subscribe(), commands), asio::detached);
    std::thread server([&] { server_io.run(); });
    while (!std::filesystem::exists(ipc_socket_path(root))) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    asio::io_context client_io;
    std::vector<double> micros;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto reply = asio::co_spawn(client_io, ipc_client_request(root, request::Status{}), asio::use_future);
        client_io.restart();
        client_io.run();
        auto got = reply.get();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!got || !got->snapshot()) {
            state.SkipWithError("no Status reply");
            break;
        }
        benchmark::DoNotOptimize(got);
    }
    std::string line;
    write_ipc_response(Response::status(bench_snapshot()), line);
    bytes = line.size();
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    report(state, micros);
    work.reset();
    server_io.stop();
    server.join();
}
BENCHMARK(BM_ControlSocketStatus)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The anchor: the same bytes over a bare Unix socket, a blocking server thread answering with
// a prepared reply, the client connecting anew for each request.
void BM_BareUnixSocketRoundTrip(benchmark::State& state) {
    qelt_test::TempDir dir;
    const auto address = unix_address((dir.path() / "anchor.sock").string());
    std::string reply;
    write_ipc_response(Response::status(bench_snapshot()), reply);
    reply += '\n';
    BareReplyServer server(address, reply);
    if (!server.listening()) {
        state.SkipWithError("bind failed");
        return;
    }
    const std::string request = "\"Status\"\n";
    std::vector<double> micros;
    std::vector<char> in(reply.size() + 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        [[maybe_unused]] auto w = ::write(fd, request.data(), request.size());
        std::size_t have = 0;
        while (have < reply.size()) {
            const ssize_t n = ::read(fd, in.data() + have, in.size() - have);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        ::close(fd);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(have);
    }
    report(state, micros);
}
BENCHMARK(BM_BareUnixSocketRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_StatusRequestsResidentGrowth(benchmark::State& state) {
    qelt_test::TempDir dir;
    const Root root = dir.path();
    if (!ensure_store_dirs(root)) {
        state.SkipWithError("no data root");
        return;
    }
    asio::io_context server_io;
    auto work = asio::make_work_guard(server_io);
    WatchSender<StatusSnapshot> status(bench_snapshot());
    auto commands = make_local_command_channel(server_io.get_executor());
    auto lock = std::make_shared<const AgentLock>(std::move(*acquire_agent_lock(root)));
    asio::co_spawn(server_io, ipc_listener_task(root, lock, status.subscribe(), commands), asio::detached);
    std::thread server([&] { server_io.run(); });
    while (!std::filesystem::exists(ipc_socket_path(root))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto address = unix_address(ipc_socket_path(root).string());
    for (auto _ : state) {
        for (int i = 0; i < kGrowthWarmUp; ++i) blocking_status_exchange(address);
        const double before = resident_kib();
        for (int i = 0; i < kGrowthRequests; ++i) {
            if (blocking_status_exchange(address) == 0) {
                state.SkipWithError("no Status reply");
                break;
            }
        }
        report_growth(state, before, resident_kib());
        state.counters["registered_readers"] = static_cast<double>(status.registered_readers());
    }
    work.reset();
    server_io.stop();
    server.join();
}
BENCHMARK(BM_StatusRequestsResidentGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

// The anchor for the growth: the same count of exchanges served by a bare blocking thread.
void BM_BareUnixSocketResidentGrowth(benchmark::State& state) {
    qelt_test::TempDir dir;
    std::string reply;
    write_ipc_response(Response::status(bench_snapshot()), reply);
    reply += '\n';
    const auto address = unix_address((dir.path() / "anchor.sock").string());
    BareReplyServer server(address, reply);
    if (!server.listening()) {
        state.SkipWithError("bind failed");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kGrowthWarmUp; ++i) blocking_status_exchange(address);
        const double before = resident_kib();
        for (int i = 0; i < kGrowthRequests; ++i) blocking_status_exchange(address);
        report_growth(state, before, resident_kib());
    }
}
BENCHMARK(BM_BareUnixSocketResidentGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
