// Throughput of the HTTP client on a 1 GiB body from a loopback server, against the curl
// program fetching the same URL in the same run. Prints ours/curl at the end; the client
// should reach at least 0.9 of curl.
//
// QELT_HTTP_BENCH_BYTES changes the body size (default 1 GiB).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/http/client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using qelt_core::transport::http::Client;
using qelt_core::transport::http::Request;

std::uint64_t body_bytes() {
    if (const char* v = std::getenv("QELT_HTTP_BENCH_BYTES"); v && *v) return std::strtoull(v, nullptr, 10);
    return 1ull << 30;
}

// A minimal HTTP/1.1 server: one blocking thread per connection, the same 1 MiB buffer
// written over and over, so the server is never what limits the measurement.
class LoopbackServer {
public:
    explicit LoopbackServer(std::uint64_t length) : length_(length), block_(1 << 20, 'q') {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
            std::perror("bench server");
            std::exit(1);
        }
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& t : connections_) t.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }

private:
    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            // One request head; bodies are not expected.
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                pending.append(buffer, static_cast<std::size_t>(n));
            }
            pending.erase(0, end + 4);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(length_) + "\r\n\r\n";
            if (!send_all(fd, head.data(), head.size())) break;
            std::uint64_t sent = 0;
            while (sent < length_) {
                const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), length_ - sent));
                if (!send_all(fd, block_.data(), piece)) {
                    ::close(fd);
                    return;
                }
                sent += piece;
            }
        }
        ::close(fd);
    }

    static bool send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::uint64_t length_;
    std::string block_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

LoopbackServer* server = nullptr;

// One fetch of the body by our client, reading the streamed body and dropping it as
// `curl -o /dev/null` does. Returns the seconds taken, or a negative value on failure.
double run_ours(std::string* failure) {
    const auto length = body_bytes();
    asio::io_context io;
    Client client(io.get_executor());
    std::uint64_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto response = co_await client.stream(Request("GET", server->url()));
            if (!response) {
                *failure = response.error().text();
                co_return;
            }
            for (;;) {
                auto chunk = co_await response->next_chunk();
                if (!chunk) {
                    *failure = chunk.error().text();
                    co_return;
                }
                if (chunk->empty()) co_return;
                received += chunk->size();
                benchmark::DoNotOptimize(chunk->data());
            }
        },
        asio::detached);
    io.run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!failure->empty() || received != length) return -1;
    return elapsed.count();
}

// One fetch by the curl program, writing to /dev/null.
double run_curl(std::string* failure) {
    const std::string url = server->url();
    const char* argv[] = {"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        *failure = "curl could not be started";
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *failure = "curl failed";
        return -1;
    }
    return elapsed.count();
}

void BM_QeltClient(benchmark::State& state) {
    for (auto _ : state) {
        std::string failure;
        if (run_ours(&failure) < 0) {
            state.SkipWithError(("transfer failed: " + failure).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes()));
}

void BM_CurlProgram(benchmark::State& state) {
    for (auto _ : state) {
        std::string failure;
        if (run_curl(&failure) < 0) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes()));
}

// Alternates the two in rounds, so that a change in the machine's load hits both alike,
// and compares the best and the median round of each, and the rounds' own ratios.
void compare_interleaved() {
    int rounds = 9;
    if (const char* v = std::getenv("QELT_HTTP_BENCH_ROUNDS"); v && *v) rounds = std::max(1, std::atoi(v));
    std::vector<double> ours, curl, paired;
    for (int i = 0; i < rounds; ++i) {
        std::string failure;
        const double c = run_curl(&failure);
        const double o = run_ours(&failure);
        if (c < 0 || o < 0) {
            std::printf("comparison round failed: %s\n", failure.c_str());
            return;
        }
        curl.push_back(c);
        ours.push_back(o);
        paired.push_back(c / o);  // throughput ratio of this round
    }
    std::sort(paired.begin(), paired.end());
    std::sort(ours.begin(), ours.end());
    std::sort(curl.begin(), curl.end());
    const double mib = static_cast<double>(body_bytes()) / (1 << 20);
    const double best_ours = mib / ours.front(), best_curl = mib / curl.front();
    const double median_ours = mib / ours[ours.size() / 2], median_curl = mib / curl[curl.size() / 2];
    std::printf("body %llu bytes, %d interleaved rounds\n", static_cast<unsigned long long>(body_bytes()), rounds);
    std::printf("  best:   curl %.0f MiB/s, qelt client %.0f MiB/s, ratio qelt/curl %.3f\n", best_curl, best_ours,
                best_ours / best_curl);
    std::printf("  median: curl %.0f MiB/s, qelt client %.0f MiB/s, ratio qelt/curl %.3f\n", median_curl, median_ours,
                median_ours / median_curl);
    std::printf("  median of the rounds' own ratios qelt/curl: %.3f\n", paired[paired.size() / 2]);
}

BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QeltClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The loopback server must not be reached through a proxy.
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    LoopbackServer loopback(body_bytes());
    server = &loopback;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_interleaved();
    server = nullptr;
    return 0;
}
