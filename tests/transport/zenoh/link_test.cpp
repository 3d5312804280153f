// How the link cuts the byte stream from a router back into batches, however the stream
// happens to arrive: many batches in one read, a batch or its length split across reads,
// batches as large as the protocol allows.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "scenario_support.hpp"
#include "transport/zenoh/link.hpp"

namespace {

using namespace qelt_core::transport::zenoh;
using namespace std::chrono_literals;
using zenoh_test::run_async;
namespace asio = boost::asio;
using asio::ip::tcp;

// Bytes step by 7 and so repeat only after 256 positions, and the seed shifts the start from batch
// to batch: seed 1 gives 13, 20, 27. A batch cut at the wrong place or given out of turn therefore
// shows up as different bytes.
std::vector<std::uint8_t> batch_of(std::size_t size, std::size_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed * 13) & 0xFF);
    return out;
}

// A size must be from 1 to 65535, since the length has two bytes and an empty batch is an error.
// The chunk must not be 0, or the writing loop would never advance.
struct StreamCase {
    const char* name;
    std::vector<std::size_t> sizes;  // the batches, in order
    std::size_t chunk;               // the router writes the stream in pieces of this size
};

class ZenohLinkReads : public ::testing::TestWithParam<StreamCase> {};

// All batches are framed into one stream, which a small server sends through a real local socket
// while the link under test reads it. Only the cutting into pieces differs from case to case, and
// the batches read must not depend on it.
TEST_P(ZenohLinkReads, GivesBackEveryBatchWholeAndInOrder) {
    const auto& c = GetParam();
    std::vector<std::vector<std::uint8_t>> batches;
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        batches.push_back(batch_of(c.sizes[i], i));
        append_framed(stream, batches.back());
    }
    run_async([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Port 0 lets the system pick a free port, which is read back for the locator, so the test
        // needs no fixed port.
        tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acceptor.local_endpoint().port();
        auto locator = parse_locator(fmt::format("tcp/127.0.0.1:{}", port));
        CO_ASSERT_TRUE(locator.has_value());

        // The router's side: the stream in pieces, each after a pause so that it arrives
        // in a read of its own.
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                auto socket = co_await acceptor.async_accept(asio::use_awaitable);
                // Otherwise the system may hold back small writes and send several together, which
                // would undo the splitting that the case is about.
                socket.set_option(tcp::no_delay(true));
                asio::steady_timer pause(executor);
                for (std::size_t at = 0; at < stream.size(); at += c.chunk) {
                    const auto n = std::min(c.chunk, stream.size() - at);
                    co_await asio::async_write(socket, asio::buffer(stream.data() + at, n), asio::use_awaitable);
                    pause.expires_after(1ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                // Ends only the sending direction: what was already written still arrives, and
                // then the reader sees the end of the stream.
                socket.shutdown(tcp::socket::shutdown_send);
                // Keeps the socket open until the reader has seen the end.
                pause.expires_after(5s);
                // A wait that is cut short comes back as an error code here instead of an
                // exception.
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            },
            asio::detached);

        const TlsSettings no_tls;
        auto link = co_await connect_link(executor, *locator, no_tls, nullptr);
        CO_ASSERT_TRUE(link.has_value());
        for (std::size_t i = 0; i < batches.size(); ++i) {
            auto batch = co_await (*link)->read_batch();
            CO_ASSERT_TRUE(batch.has_value());
            // With both ends given, the lengths are compared as well, so a short batch does not
            // pass as a matching prefix.
            EXPECT_TRUE(std::equal(batch->begin(), batch->end(), batches[i].begin(), batches[i].end()))
                << "batch " << i << " of " << batches[i].size() << " bytes";
        }
        auto end = co_await (*link)->read_batch();
        EXPECT_FALSE(end.has_value()) << "a stream that ended gives no further batch";
        (*link)->close();
        acceptor.close();
    });
}

// Pieces of 1 << 20 bytes are larger than the streams they are used for, so each goes out in one
// write. With pieces of 3, the first two batches take 6 and 32 bytes with their lengths, so the
// third length lies at offsets 38 and 39, on either side of a cut.
INSTANTIATE_TEST_SUITE_P(
    Streams, ZenohLinkReads,
    ::testing::Values(
        StreamCase{"many_small_batches_in_one_piece", {1, 3, 200, 17, 64, 5}, 1 << 20},
        StreamCase{"lengths_split_across_pieces", {4, 30, 9, 100, 2}, 3},
        StreamCase{"largest_batches_back_to_back", {65'535, 1, 65'535, 65'535, 7, 65'534}, 1 << 20},
        StreamCase{"largest_batches_in_odd_pieces", {65'535, 65'535, 3, 65'535}, 9'973}),
    [](const auto& info) { return std::string(info.param.name); });

// A length of zero is an error of the stream and not something to skip.
TEST(ZenohLink, RefusesAnEmptyBatch) {
    run_async([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        auto locator = parse_locator(fmt::format("tcp/127.0.0.1:{}", acceptor.local_endpoint().port()));
        CO_ASSERT_TRUE(locator.has_value());
        // A good batch of one byte, a length of 0, then another good batch. If the zero length
        // were skipped, the second read would return that last batch and the test would fail.
        const std::vector<std::uint8_t> stream{1, 0, 0x04, 0, 0, 1, 0, 0x04};
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                auto socket = co_await acceptor.async_accept(asio::use_awaitable);
                co_await asio::async_write(socket, asio::buffer(stream), asio::use_awaitable);
                // Keeps the connection open, so that the error of the second read comes from the
                // zero length and not from a closed socket.
                asio::steady_timer hold(executor, 5s);
                co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
            },
            asio::detached);
        const TlsSettings no_tls;
        auto link = co_await connect_link(executor, *locator, no_tls, nullptr);
        CO_ASSERT_TRUE(link.has_value());
        auto first = co_await (*link)->read_batch();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->size(), 1u);
        auto empty = co_await (*link)->read_batch();
        CO_ASSERT_TRUE(!empty.has_value());
        EXPECT_EQ(empty.error().text(), fmt::format("zenoh: {}: empty batch", locator->text));
        (*link)->close();
        acceptor.close();
    });
}

}  // namespace
