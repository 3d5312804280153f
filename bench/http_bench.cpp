// Throughput and CPU of the HTTP client on a 1 GiB body from a loopback server, against the
// curl program fetching the same URL in the same run, each fetch a process of its own (ours
// is bench/http_fetch). Prints ours/curl at the end: the client should reach at least 0.9 of
// curl's speed and use at most 1.2 times its CPU, user + system and user alone.
//
// QELT_HTTP_BENCH_BYTES changes the body size (default 1 GiB).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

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

// What one fetch cost, as the kernel accounts it for the fetching process.
struct Run {
    double seconds = -1;      // wall time, negative when the fetch failed
    double cpu_seconds = 0;   // user + system time of the process and its threads
    double user_seconds = 0;  // the user part alone
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs `argv` as a process of its own, its output dropped, and waits for it.
Run run_process(const std::vector<std::string>& args, std::string* failure) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *failure = args[0] + " could not be started";
        return {};
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *failure = args[0] + " failed";
        return {};
    }
    return Run{elapsed.count(), seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), seconds_of(usage.ru_utime)};
}

// Our client in the small fetch program built beside this benchmark, reading the streamed
// body and dropping it as `curl -o /dev/null` does.
std::string fetch_program;

Run run_ours(std::string* failure) { return run_process({fetch_program, server->url()}, failure); }

Run run_curl(std::string* failure) { return run_process({"curl", "-s", "-o", "/dev/null", server->url()}, failure); }

void report(benchmark::State& state, Run (*fetch)(std::string*)) {
    double cpu = 0;
    for (auto _ : state) {
        std::string failure;
        const Run run = fetch(&failure);
        if (run.seconds < 0) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        cpu += run.cpu_seconds;
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes()));
}

void BM_CurlProgram(benchmark::State& state) { report(state, run_curl); }
void BM_QeltClient(benchmark::State& state) { report(state, run_ours); }

// Alternates the two in rounds, so that a change in the machine's load hits both alike, and
// compares the median round of each and the rounds' own ratios, of time and of CPU.
void compare_interleaved() {
    int rounds = 9;
    if (const char* v = std::getenv("QELT_HTTP_BENCH_ROUNDS"); v && *v) rounds = std::max(1, std::atoi(v));
    std::vector<double> ours, curl, speed_ratio, cpu_ours, cpu_curl, cpu_ratio, user_ours, user_curl, user_ratio;
    for (int i = 0; i < rounds; ++i) {
        std::string failure;
        const Run c = run_curl(&failure);
        const Run o = run_ours(&failure);
        if (c.seconds < 0 || o.seconds < 0) {
            std::printf("comparison round failed: %s\n", failure.c_str());
            return;
        }
        curl.push_back(c.seconds);
        ours.push_back(o.seconds);
        speed_ratio.push_back(c.seconds / o.seconds);
        cpu_curl.push_back(c.cpu_seconds);
        cpu_ours.push_back(o.cpu_seconds);
        cpu_ratio.push_back(o.cpu_seconds / std::max(c.cpu_seconds, 1e-6));
        user_curl.push_back(c.user_seconds);
        user_ours.push_back(o.user_seconds);
        user_ratio.push_back(o.user_seconds / std::max(c.user_seconds, 1e-6));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double mib = static_cast<double>(body_bytes()) / (1 << 20);
    std::printf("body %llu bytes, %d interleaved rounds, each fetch a process of its own\n",
                static_cast<unsigned long long>(body_bytes()), rounds);
    std::printf("  median speed: curl %.0f MiB/s, qelt client %.0f MiB/s\n", mib / median(curl), mib / median(ours));
    std::printf("  median of the rounds' speed ratios qelt/curl: %.3f   (goal >= 0.9)\n", median(speed_ratio));
    std::printf("  median CPU (user+sys): curl %.3f s, qelt client %.3f s\n", median(cpu_curl), median(cpu_ours));
    std::printf("  median of the rounds' CPU ratios qelt/curl: %.3f   (goal <= 1.2)\n", median(cpu_ratio));
    // The goal reads the CPU as user + system; user time alone is what the client's own work
    // per body byte costs, beside curl's.
    std::printf("  median user CPU alone: curl %.3f s, qelt client %.3f s, ratio of the rounds %.3f   (goal <= 1.2 too)\n",
                median(user_curl), median(user_ours), median(user_ratio));
}

BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QeltClient)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The loopback server must not be reached through a proxy.
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    fetch_program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "http_fetch").string();
    if (::access(fetch_program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is missing: build the http_fetch target too\n", fetch_program.c_str());
        return 1;
    }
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
