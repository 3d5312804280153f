// Fetches one URL with the project's HTTP client, as a process of its own, so that a
// benchmark can time it and read its CPU use beside the curl program's.
//
//   http_fetch URL                      reads the body and drops it (as `curl -o /dev/null`)
//   http_fetch URL FILE [SHA256]        the verified download into FILE (as the agent does it)
//
// Exits 0 when the whole body arrived (and, for a file, matched its digest or length).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "artifacts/download.hpp"
#include "transport/http/client.hpp"

namespace {

namespace asio = boost::asio;
using qelt_core::Status;
using qelt_core::transport::http::Client;
using qelt_core::transport::http::Request;

asio::awaitable<Status> drain(Client client, std::string url, std::uint64_t* received) {
    auto response = co_await client.stream(Request("GET", std::move(url)));
    if (!response) co_return qelt_core::fail(response.error());
    // Straight from curl's receive buffer, as `curl -o` writes it.
    auto consuming = response->consume_body([received](std::span<const char> piece) {
        *received += piece.size();
        return qelt_core::transport::http::BodyIntake::Taken;
    });
    co_return co_await std::move(consuming);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: http_fetch URL [FILE [SHA256]]\n");
        return 2;
    }
    const std::string url = argv[1];
    asio::io_context io;
    asio::thread_pool pool(4);
    Client client(io.get_executor());
    std::uint64_t received = 0;
    std::optional<Status> result;
    // The client keeps its connection for the next request; the process has none, so the
    // loop stops as soon as the transfer is done instead of waiting for the connection.
    auto done = [&](std::exception_ptr, Status status) {
        result = std::move(status);
        io.stop();
    };
    if (argc == 2) {
        asio::co_spawn(io, drain(client, url, &received), done);
    } else {
        std::optional<std::string> digest;
        if (argc == 4) digest = argv[3];
        asio::co_spawn(io, qelt_core::artifacts::fetch_url_to_file(client, pool.get_executor(), url, digest, argv[2]),
                       done);
    }
    io.run();
    pool.join();
    if (!result || !*result) {
        std::fprintf(stderr, "http_fetch: %s\n", result ? result->error().text().c_str() : "did not finish");
        return 1;
    }
    if (argc == 2) std::printf("%llu\n", static_cast<unsigned long long>(received));
    return 0;
}
