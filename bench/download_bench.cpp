// Our verified download and archive extraction against the command-line tools doing the same
// work, in one run:
//   - a 2 GiB file from a loopback server: the download hashing while it streams, against the
//     streamed pipeline `curl -s URL | tee FILE | openssl dgst -sha256` (goal: at most 1.0x its
//     time), and its throughput against one core's SHA-256 limit, `openssl speed -evp sha256`
//     on 16 KiB blocks measured in the same run (goal: at least 90 %), and against the disk's
//     rate for a file made durable, `dd bs=1M conv=fsync` of the same size in the same folder
//     (the download flushes its file before it reports success, which neither the pipeline
//     nor the hash rate pays for, so this rate bounds it too);
//   - a 1 GiB tar.gz: install_tree, against `bsdtar -xzf` (the same libarchive and zlib) and
//     `pigz -dc | tar -x` (goal: at most 1.0x both).
// Each side runs twice after a warm-up and the faster run counts; the counters hold the times
// and the ratios (ours / anchor). Needs curl, openssl, bsdtar and pigz (QELT_BENCH=1
// scripts/install-deps); a missing tool skips its benchmark.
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

bool have_tool(const std::string& name) { return shell("command -v '" + name + "' >/dev/null 2>&1") == 0; }

// One core's SHA-256 rate in bytes per second from `openssl speed -evp sha256 -bytes 16384`,
// whose last line ends with the rate in thousands of bytes per second ("…k"). 0 when unread.
double sha256_limit_bytes_per_second(const fs::path& dir) {
    const fs::path out = dir / "speed.txt";
    if (shell("openssl speed -seconds 3 -bytes 16384 -evp sha256 2>/dev/null | tail -1 > '" + out.string() + "'") != 0) return 0;
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    const auto end = line.rfind('k');
    const auto begin = line.rfind(' ', end);
    if (end == std::string::npos || begin == std::string::npos) return 0;
    return std::atof(line.substr(begin + 1, end - begin - 1).c_str()) * 1000.0;
}

// Seconds for `dd` to write `bytes` of zeros into a file in `dir` and flush it; 0 on failure.
double durable_write_seconds(const fs::path& dir, std::uint64_t bytes) {
    const fs::path file = dir / "dd.bin";
    const auto start = Clock::now();
    const int rc = shell("dd if=/dev/zero of='" + file.string() + "' bs=1M count=" + std::to_string(bytes >> 20) +
                         " conv=fsync status=none");
    const double t = seconds_since(start);
    fs::remove(file);
    return rc == 0 ? t : 0;
}

std::string sha256_of(const fs::path& file) {
    std::string cmd = "sha256sum '" + file.string() + "' > '" + file.string() + ".sha256'";
    shell(cmd);
    std::ifstream in(file.string() + ".sha256");
    std::string digest;
    in >> digest;
    return digest;
}

void BM_VerifiedDownload2GiB(benchmark::State& state) {
    for (const char* tool : {"curl", "tee", "openssl", "sha256sum", "dd"})
        if (!have_tool(tool)) return state.SkipWithError((std::string(tool) + " is not installed").c_str());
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
        const int rc = shell("curl -s '" + server.url() + "' | tee '" + curl_file.string() + "' | openssl dgst -sha256 > /dev/null");
        const double t = seconds_since(start);
        // The pipeline's status is the last command's: the file tells whether curl got it all.
        std::error_code ec;
        if (rc != 0 || fs::file_size(curl_file, ec) != kSize) state.SkipWithError("curl | tee | openssl dgst failed");
        return t;
    };

    for (auto _ : state) {
        ours();
        anchor();
        // Every figure is the best of its rounds, the SHA-256 limit too: measured once, it
        // moved by a quarter between runs on a shared machine, and a low reading flatters us.
        double best_ours = 1e9, best_anchor = 1e9, best_disk = 1e9, limit = 0;
        for (int i = 0; i < 2; ++i) {
            best_ours = std::min(best_ours, ours());
            best_anchor = std::min(best_anchor, anchor());
            if (const double t = durable_write_seconds(dir, kSize); t > 0) best_disk = std::min(best_disk, t);
            limit = std::max(limit, sha256_limit_bytes_per_second(dir));
        }
        state.SetIterationTime(best_ours);
        state.counters["ours_s"] = best_ours;
        state.counters["curl_tee_openssl_s"] = best_anchor;
        state.counters["ratio_to_pipeline"] = best_ours / best_anchor;  // goal <= 1.0
        state.counters["ours_MBps"] = static_cast<double>(kSize) / best_ours / 1e6;
        state.counters["sha256_limit_MBps"] = limit / 1e6;
        if (limit > 0) state.counters["share_of_sha256_limit"] = static_cast<double>(kSize) / best_ours / limit;  // goal >= 0.9
        if (best_disk < 1e9) {
            state.counters["disk_durable_MBps"] = static_cast<double>(kSize) / best_disk / 1e6;
            state.counters["speed_vs_dd_fsync"] = best_disk / best_ours;
        }
    }
    fs::remove(ours_file);
    fs::remove(curl_file);
}

void BM_ExtractTarGz1GiB(benchmark::State& state) {
    for (const char* tool : {"tar", "gzip", "bsdtar", "pigz"})
        if (!have_tool(tool)) return state.SkipWithError((std::string(tool) + " is not installed").c_str());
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
    // An extraction by a command line into a fresh folder, timed after the previous one's
    // writes are on disk, as ours is.
    auto tool = [&](const std::string& command) {
        fs::remove_all(tar_out);
        fs::create_directories(tar_out);
        shell("sync");
        const auto start = Clock::now();
        const int rc = shell("cd '" + tar_out.string() + "' && " + command);
        const double t = seconds_since(start);
        if (rc != 0) state.SkipWithError((command + " failed").c_str());
        return t;
    };
    const std::string bsdtar = "bsdtar -xzf '" + archive.string() + "'";
    const std::string pigz = "pigz -dc '" + archive.string() + "' | tar -x";
    for (auto _ : state) {
        ours();
        tool(bsdtar);
        double best_ours = 1e9, best_bsdtar = 1e9, best_pigz = 1e9;
        for (int i = 0; i < 2; ++i) {
            best_ours = std::min(best_ours, ours());
            best_bsdtar = std::min(best_bsdtar, tool(bsdtar));
            best_pigz = std::min(best_pigz, tool(pigz));
        }
        state.SetIterationTime(best_ours);
        state.counters["ours_s"] = best_ours;
        state.counters["bsdtar_s"] = best_bsdtar;
        state.counters["pigz_tar_s"] = best_pigz;
        state.counters["ratio_to_bsdtar"] = best_ours / best_bsdtar;  // goal <= 1.0
        state.counters["ratio_to_pigz_tar"] = best_ours / best_pigz;  // goal <= 1.0
    }
    fs::remove_all(ours_out);
    fs::remove_all(tar_out);
}

}  // namespace

BENCHMARK(BM_VerifiedDownload2GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ExtractTarGz1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
