// Our verified download and archive extraction against the command-line tools, in one run:
//   - a 2 GiB file from a loopback server: download_to_file hashing while it streams, against
//     `curl -s -o FILE URL && sha256sum FILE`;
//   - a 1 GiB tar.gz: install_tree, against `tar xzf`.
// Each side runs twice after a warm-up and the faster run counts; the counters hold both
// times and their ratio (ours / anchor).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "archive/extract.hpp"
#include "artifacts/download.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Serves one file over HTTP/1.1 on 127.0.0.1 with sendfile, one request per connection.
class LoopbackFileServer {
public:
    explicit LoopbackFileServer(fs::path file) : file_(std::move(file)) {
        ::signal(SIGPIPE, SIG_IGN);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackFileServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object.bin"; }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const auto size = fs::file_size(file_);
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                "\r\nETag: \"bench\"\r\nConnection: close\r\n\r\n";
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            int in = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            off_t offset = 0;
            while (offset < static_cast<off_t>(size)) {
                if (::sendfile(fd, in, &offset, size - static_cast<std::size_t>(offset)) <= 0) break;
            }
            ::close(in);
            ::close(fd);
        }
    }

    fs::path file_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

fs::path bench_dir() {
    const char* env = std::getenv("QELT_BENCH_DIR");
    fs::path dir = env ? fs::path(env) : fs::temp_directory_path() / "qelt-download-bench";
    fs::create_directories(dir);
    return dir;
}

void write_random_file(const fs::path& path, std::uint64_t size, double text_share) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(42);
    std::vector<char> block(1 << 20);
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        // Some blocks compress (words), most do not (noise), as engine builds mix both.
        const bool text = std::uniform_real_distribution<double>(0, 1)(rng) < text_share;
        for (std::size_t i = 0; i < block.size(); i += 8) {
            std::uint64_t r = rng();
            if (text) r = 0x2064726f77206120ULL ^ (r & 0x0707070707070707ULL);
            std::memcpy(block.data() + i, &r, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
    }
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string sha256_of(const fs::path& file) {
    std::string cmd = "sha256sum '" + file.string() + "' > '" + file.string() + ".sha256'";
    shell(cmd);
    std::ifstream in(file.string() + ".sha256");
    std::string digest;
    in >> digest;
    return digest;
}

void BM_VerifiedDownload2GiB(benchmark::State& state) {
    const fs::path dir = bench_dir();
    const fs::path source = dir / "object.bin";
    constexpr std::uint64_t kSize = std::uint64_t{2} << 30;
    if (!fs::exists(source) || fs::file_size(source) != kSize) write_random_file(source, kSize, 0.0);
    const std::string digest = sha256_of(source);  // also warms the page cache for both sides
    LoopbackFileServer server(source);
    const fs::path ours_file = dir / "ours.bin";
    const fs::path curl_file = dir / "curl.bin";

    boost::asio::io_context ctx;
    boost::asio::thread_pool pool(4);
    qelt_core::transport::http::Client client(ctx.get_executor());
    auto ours = [&] {
        fs::remove(ours_file);
        const auto start = Clock::now();
        qelt_core::Status result;
        boost::asio::co_spawn(ctx,
                              qelt_core::artifacts::fetch_url_to_file(client, pool.get_executor(), server.url(), digest,
                                                                  ours_file),
                              [&](std::exception_ptr, qelt_core::Status r) { result = std::move(r); });
        ctx.restart();
        ctx.run();
        const double t = seconds_since(start);
        if (!result) state.SkipWithError(result.error().text().c_str());
        return t;
    };
    auto anchor = [&] {
        fs::remove(curl_file);
        const auto start = Clock::now();
        const int rc = shell("curl -s -o '" + curl_file.string() + "' '" + server.url() + "' && sha256sum '" +
                             curl_file.string() + "' > /dev/null");
        const double t = seconds_since(start);
        if (rc != 0) state.SkipWithError("curl or sha256sum failed");
        return t;
    };

    for (auto _ : state) {
        ours();
        anchor();
        double best_ours = 1e9, best_anchor = 1e9;
        for (int i = 0; i < 2; ++i) {
            best_ours = std::min(best_ours, ours());
            best_anchor = std::min(best_anchor, anchor());
        }
        state.SetIterationTime(best_ours);
        state.counters["ours_s"] = best_ours;
        state.counters["curl_sha256sum_s"] = best_anchor;
        state.counters["ratio"] = best_ours / best_anchor;
    }
    fs::remove(ours_file);
    fs::remove(curl_file);
}

void BM_ExtractTarGz1GiB(benchmark::State& state) {
    const fs::path dir = bench_dir();
    const fs::path tree = dir / "tree";
    const fs::path archive = dir / "big.tar.gz";
    if (!fs::exists(archive)) {
        fs::create_directories(tree);
        for (int i = 0; i < 64; ++i) write_random_file(tree / ("part-" + std::to_string(i) + ".bin"), 16 << 20, 0.3);
        shell("tar -C '" + dir.string() + "' -I 'gzip -1' -cf '" + archive.string() + "' tree");
        fs::remove_all(tree);
    }
    const fs::path ours_out = dir / "ours-out";
    const fs::path tar_out = dir / "tar-out";
    auto ours = [&] {
        fs::remove_all(ours_out);
        shell("sync");
        const auto start = Clock::now();
        auto result = qelt_core::archive::install_tree(archive, ours_out);
        const double t = seconds_since(start);
        if (!result) state.SkipWithError(result.error().text().c_str());
        return t;
    };
    auto anchor = [&] {
        fs::remove_all(tar_out);
        fs::create_directories(tar_out);
        shell("sync");
        const auto start = Clock::now();
        const int rc = shell("tar xzf '" + archive.string() + "' -C '" + tar_out.string() + "'");
        const double t = seconds_since(start);
        if (rc != 0) state.SkipWithError("tar failed");
        return t;
    };
    for (auto _ : state) {
        ours();
        anchor();
        double best_ours = 1e9, best_anchor = 1e9;
        for (int i = 0; i < 2; ++i) {
            best_ours = std::min(best_ours, ours());
            best_anchor = std::min(best_anchor, anchor());
        }
        state.SetIterationTime(best_ours);
        state.counters["ours_s"] = best_ours;
        state.counters["tar_xzf_s"] = best_anchor;
        state.counters["ratio"] = best_ours / best_anchor;
    }
    fs::remove_all(ours_out);
    fs::remove_all(tar_out);
}

}  // namespace

BENCHMARK(BM_VerifiedDownload2GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ExtractTarGz1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
