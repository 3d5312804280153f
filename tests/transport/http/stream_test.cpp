/*
 * Runs the HTTP client's streaming calls against a fake server whose replies can be sent in
 * pieces, delayed, stalled or cut short. A test registers a shaped reply, then drives the client
 * from a coroutine that run_coroutine runs on an io_context, and checks what arrived, how much was
 * buffered and how the transfer ended. Inside the coroutines a failed precondition is an EXPECT
 * followed by co_return, because the ASSERT macros use a plain return, which a coroutine does not
 * allow. Counters that are checked after the run live outside the coroutine and are captured by
 * reference. The teardown test makes its own context, since it has to destroy it halfway through a
 * transfer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async_run.hpp"
#include "support/fake_http_server.hpp"
#include "transport/http/client.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace qelt_core::transport::http;
using namespace std::chrono_literals;
using qelt_core::ErrorKind;
using qelt_core::Result;
using qelt_test::FakeHttpServer;
using qelt_test::Reply;

namespace {

// Waits on a timer of the coroutine's own executor, so only the calling coroutine is suspended and
// the transfer on the same io_context goes on meanwhile. Blocking the thread instead would stop
// the client too. The wait can be cancelled, which the races built with || rely on.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Resident memory of this process, from /proc.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is six characters long, hence the offset; strtoull skips the blanks after it
        // and stops before the unit. The kernel counts in kB, so "VmRSS:   2048 kB" gives 2048 *
        // 1024 = 2097152 bytes.
        if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    // Reached when the file cannot be opened or has no such line. Both readings are then 0, and
    // the growth check below compares 0 with 64 MiB.
    return 0;
}

// The big-body size: 1 GiB, unless QELT_HTTP_BIG_BODY_BYTES says otherwise (sanitizer runs
// use a smaller one).
std::uint64_t big_body_bytes() {
    // An empty variable counts as unset. The value is a plain decimal number of bytes: parsing
    // stops at the first other character, so "64M" means 64 bytes, not 64 MiB.
    if (const char* v = std::getenv("QELT_HTTP_BIG_BODY_BYTES"); v && *v) return std::strtoull(v, nullptr, 10);
#if defined(__SANITIZE_ADDRESS__)
    return 256ull << 20;
#else
    return 1ull << 30;
#endif
}

// GoogleTest builds a new fixture for each test, so no reply or request count carries over from
// one test to the next. Clients are locals of the test bodies and are therefore destroyed before
// the server and the context they use.
class HttpStreamTest : public ::testing::Test {
protected:
    asio::io_context io;
    FakeHttpServer server;

    // A generated body of `total` bytes on GET `path`, sent in pieces of `piece_size`.
    void serve_in_pieces(const std::string& path, std::uint64_t total, std::size_t piece_size) {
        Reply body = Reply::generated(total);
        body.piece_size = piece_size;
        server.on("GET", path, body);
    }

    // Sets only the buffer limit and leaves the other options at their defaults. Tests compare
    // this limit, plus a slack of 512 KiB, with what the client reports or hands over.
    static ClientOptions buffered_to(std::size_t limit) {
        ClientOptions options;
        options.stream_buffer_limit = limit;
        return options;
    }
};

// The reply announces 1 MiB but delivers 10 bytes, so the test gets through only if stream()
// returns on the head alone and next_chunk() hands over a partial body without waiting for more.
TEST_F(HttpStreamTest, StatusAndHeadersArriveBeforeTheBody) {
    // An event stream that sends its head and a few bytes, then nothing for a long time.
    Reply events = Reply::generated(1 << 20);
    events.headers = {{"Content-Type", "text/event-stream"}};
    events.stall_after = 10;
    server.on("GET", "/events", events);
    Client client(io.get_executor());
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(Request("GET", server.url("/events")));
        EXPECT_TRUE(response) << response.error().text();
        if (!response) co_return;
        EXPECT_EQ(response->status(), 200u);
        // The server sends the name as "Content-Type"; looking it up in lower case shows that
        // letter case does not matter.
        EXPECT_EQ(response->headers().get("content-type"), "text/event-stream");
        EXPECT_EQ(response->content_length(), 1u << 20);
        EXPECT_EQ(response->effective_url(), server.url("/events"));
        auto chunk = co_await response->next_chunk();
        EXPECT_TRUE(chunk && *chunk == qelt_test::generated_bytes(0, 10));
    });
}

// Holds two things at once: a sender is held back while nobody reads, and a body far larger than
// the buffer passes through intact without the process growing with it.
TEST_F(HttpStreamTest, AGibibyteBodyStreamsWithFlatMemory) {
    const std::uint64_t total = big_body_bytes();
    serve_in_pieces("/big", total, 1 << 20);
    const ClientOptions options = buffered_to(1 << 20);
    Client client(io.get_executor(), options);
    // Taken before the transfer starts, so that anything the client piles up during it shows as
    // growth.
    const std::size_t rss_before = resident_bytes();
    std::uint64_t received = 0;
    bool intact = true;
    std::size_t buffered_while_idle = 0;
    std::size_t max_buffered = 0;
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(Request("GET", server.url("/big")));
        EXPECT_TRUE(response) << response.error().text();
        if (!response) co_return;
        EXPECT_EQ(response->content_length(), total);
        // A reader that does not read: the sender must be held back, not buffered.
        co_await sleep_for(300ms);
        // Read before the first next_chunk(), so it shows what the client takes in with no reader
        // at all.
        buffered_while_idle = response->max_buffered_bytes();
        // The check relies on the generated bytes repeating every 251 bytes. One table, longer
        // than a chunk is expected to be, then serves for every offset, which saves generating the
        // expected bytes anew for each piece of a gibibyte.
        std::string expected = qelt_test::generated_bytes(0, 251 * 1024 + (4 << 20));
        for (;;) {
            auto chunk = co_await response->next_chunk();
            EXPECT_TRUE(chunk) << chunk.error().text();
            // An empty chunk is the clean end of the body. An error leaves the loop as well and
            // then also shows up as a short count below.
            if (!chunk || chunk->empty()) break;
            // Where in the 251-byte pattern this chunk begins. With 1000 bytes received, 1000 %
            // 251 = 247, so the chunk is compared with the table from byte 247 on.
            const auto phase = received % 251;
            // The table holds 257024 + 4194304 = 4451328 bytes, and up to 250 of them are skipped
            // by the phase. A chunk that would run past its end must not be compared there, so its
            // bytes are generated instead.
            if (chunk->size() <= expected.size() - phase) {
                intact = intact && std::memcmp(chunk->data(), expected.data() + phase, chunk->size()) == 0;
            } else {
                intact = intact && *chunk == qelt_test::generated_bytes(received, chunk->size());
            }
            // Has to come after the comparison, which needs the offset at which this chunk starts.
            received += chunk->size();
        }
        max_buffered = response->max_buffered_bytes();
    });
    EXPECT_EQ(received, total);
    EXPECT_TRUE(intact);
    // The buffer limit plus at most one receive of curl's.
    const std::size_t bound = options.stream_buffer_limit + 512 * 1024;
    // Without this, a client that fetched nothing until the first read would meet the upper bound
    // for the wrong reason.
    EXPECT_GT(buffered_while_idle, 0u);
    EXPECT_LE(buffered_while_idle, bound);
    EXPECT_LE(max_buffered, bound);
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer keeps freed memory in quarantine, so resident size says
    // nothing there.)
    const std::size_t rss_after = resident_bytes();
    // The 64 MiB leave room for allocator noise yet stay far below the default body of 1 GiB. With
    // a body size set below 64 MiB this check can no longer tell a client that keeps everything.
    EXPECT_LT(rss_after, rss_before + (64u << 20)) << "resident memory grew from " << rss_before << " to " << rss_after;
#else
    (void)rss_before;
#endif
}

// The reader pauses for 600 ms, three times the stall limit, while a 4 MiB body faces a 64 KiB
// buffer. Time in which the client itself holds the sender back must not count as a stall, or
// read_body() would fail here.
TEST_F(HttpStreamTest, AReaderThatPausesIsNoStall) {
    server.on("GET", "/body", Reply::generated(4 << 20));
    ClientOptions options = buffered_to(64 * 1024);
    options.stall_timeout = 200ms;
    Client client(io.get_executor(), options);
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(Request("GET", server.url("/body")));
        EXPECT_TRUE(response);
        if (!response) co_return;
        co_await sleep_for(600ms);
        auto rest = co_await response->read_body();
        EXPECT_TRUE(rest) << rest.error().text();
        if (rest) {
            EXPECT_EQ(rest->size(), 4u << 20);
        }
    });
}

// Reads with one string that is passed in again each time, and checks three things: the bytes are
// right, no piece outgrows the buffer limit and its slack, and the storage is reused.
TEST_F(HttpStreamTest, GatheredReadsReuseTwoBuffersAndNeverOutwaitTheBufferLimit) {
    constexpr std::size_t total = 32 << 20;
    serve_in_pieces("/body", total, 64 * 1024);
    const ClientOptions options = buffered_to(256 * 1024);
    Client client(io.get_executor(), options);
    std::string received;
    std::vector<const char*> storage;  // where each piece was held
    std::size_t largest = 0;
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(Request("GET", server.url("/body")));
        EXPECT_TRUE(response);
        if (!response) co_return;
        std::string buffer;
        for (;;) {
            // More than the buffer limit: the client hands over what it may hold instead of
            // holding the sender back while the reader waits for more.
            auto read = co_await response->next_chunk_into(buffer, 16 << 20);
            EXPECT_TRUE(read) << read.error().text();
            // The result carries only success or failure; the end of the body shows as a buffer
            // left empty.
            if (!read || buffer.empty()) break;
            received += buffer;
            // Noted while the piece is still in the buffer. Counting the distinct addresses
            // afterwards tells reuse from a new allocation for each piece.
            storage.push_back(buffer.data());
            largest = std::max(largest, buffer.size());
        }
    });
    EXPECT_EQ(received.size(), total);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 32 MiB.
    EXPECT_TRUE(received == qelt_test::generated_bytes(0, total));
    // The bound is 256 KiB + 512 KiB = 768 KiB. A body of 32 MiB then takes at least 43 pieces,
    // which is why more than 40 can be demanded below.
    EXPECT_LE(largest, options.stream_buffer_limit + 512 * 1024);
    // The pieces alternate between two buffers, which only move when they grow: a few
    // doublings each up to the limit and its slack (how far depends on how the reads fall on a
    // busy machine), never a new buffer per piece.
    ASSERT_GT(storage.size(), 40u);
    // With more than 40 pieces, a new buffer for each would normally show far more than 12
    // addresses.
    EXPECT_LE(std::set<const char*>(storage.begin(), storage.end()).size(), 12u);
}

// The body comes as 40 pieces of 1 KiB, and the reader asks for up to 1 MiB, more than there is. A
// read that waited until its request was filled would return all 40 KiB at once; the first read
// must return less.
TEST_F(HttpStreamTest, AGatheredReadOfASlowBodyDoesNotWaitForTheWholePiece) {
    Reply body = Reply::generated(40 * 1024);
    body.piece_size = 1024;
    body.piece_delay = 50ms;  // two seconds for the whole body
    server.on("GET", "/slow", body);
    Client client(io.get_executor());
    std::size_t first_piece = 0;
    std::uint64_t received = 0;
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(Request("GET", server.url("/slow")));
        EXPECT_TRUE(response);
        if (!response) co_return;
        std::string buffer;
        for (;;) {
            auto read = co_await response->next_chunk_into(buffer, 1 << 20);
            EXPECT_TRUE(read) << read.error().text();
            if (!read || buffer.empty()) break;
            // The count is still 0 only on the first pass, because an empty buffer has already
            // left the loop.
            if (received == 0) first_piece = buffer.size();
            received += buffer.size();
        }
    });
    EXPECT_EQ(received, 40u * 1024);
    EXPECT_GT(first_piece, 0u);
    EXPECT_LT(first_piece, 40u * 1024) << "the first read waited for the whole body";
}

// A consumer that checks each piece it takes against the generated body and holds back
// every fifth one, to be handed it again from another thread.
struct CheckingConsumer {
    asio::thread_pool& resumers;
    // Must be set before consume_body() starts: calling an empty std::function throws, and here
    // that would happen on a pool thread.
    std::function<void()> resume;
    // Doubles as the offset of the next expected byte, so it may grow only when a piece is really
    // taken.
    std::uint64_t taken = 0;
    std::size_t calls = 0;
    std::size_t held = 0;
    bool intact = true;

    // Calls 5, 10, 15 and so on are refused. A refused piece leaves the offset alone, so when it
    // is offered again, as call 6 for instance, it is checked against the same place in the body.
    // A piece that was lost, repeated or reordered would clear the intact flag.
    BodyIntake operator()(std::span<const char> piece) {
        if (++calls % 5 == 0) {
            ++held;
            // Posted before Held is returned, so the resume may run on the pool before the client
            // has seen the refusal. The client has to cope with that order, or the transfer would
            // hang.
            asio::post(resumers, resume);
            return BodyIntake::Held;
        }
        // Once false it stays false, and the later comparisons are skipped.
        intact = intact && std::string_view(piece.data(), piece.size()) == qelt_test::generated_bytes(taken, piece.size());
        taken += piece.size();
        return BodyIntake::Taken;
    }
};

// Combines a consumer that comes late with one that keeps refusing pieces. Both pauses are of the
// client's own making, so neither may trip the 200 ms stall limit, and the buffer bound must hold
// throughout.
TEST_F(HttpStreamTest, AConsumerTakesTheBodyInOrderAndHoldingBackIsNoStall) {
    constexpr std::size_t total = 16 << 20;
    serve_in_pieces("/body", total, 64 * 1024);
    ClientOptions options = buffered_to(256 * 1024);
    options.stall_timeout = 200ms;
    Client client(io.get_executor(), options);
    asio::thread_pool resumers(1);
    // Holds a reference to the pool, so the pool is declared first and outlives it.
    CheckingConsumer consumer{resumers};
    std::size_t most_buffered = 0;
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(Request("GET", server.url("/body")));
        EXPECT_TRUE(response);
        if (!response) co_return;
        // What arrives before the consumer comes is handed to it first; a consumer that
        // stays away longer than the stall limit is no stall either.
        co_await sleep_for(400ms);
        // The resumer belongs to this response, so it can be fetched only once stream() has
        // returned, and it must be in place before the first piece can be refused.
        consumer.resume = response->body_resumer();
        // Passed by reference so that the counts land in the test's own object and not in a copy.
        auto consumed = co_await response->consume_body(std::ref(consumer));
        EXPECT_TRUE(consumed) << consumed.error().text();
        most_buffered = response->max_buffered_bytes();
    });
    // Waits for resume calls still queued on the pool before the counters are read.
    resumers.join();
    EXPECT_EQ(consumer.taken, total);
    EXPECT_TRUE(consumer.intact);
    EXPECT_GT(consumer.held, 0u);
    EXPECT_LE(most_buffered, options.stream_buffer_limit + 512 * 1024);
}

// Each case shapes the reply so that it breaks off at a known byte. The consumer must receive
// exactly that many bytes first, and only then does consume_body() report the error.
TEST_F(HttpStreamTest, AConsumedBodyEndsWithItsFailureAfterWhatArrived) {
    struct Case {
        const char* name;
        std::function<void(Reply&)> shape;
        std::uint64_t arrives;
        ErrorKind kind;
        std::string_view text_start;
    };
    const Case cases[] = {
        {"connection lost", [](Reply& r) { r.close_after = 300000; }, 300000, ErrorKind::Http,
         "http: error reading response body for url ("},
        {"cancelled while stalled", [](Reply& r) { r.stall_after = 200000; }, 200000, ErrorKind::Cancelled, "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Reply::generated(1 << 20);
        c.shape(reply);
        // Both cases use the same path, so the test relies on the later registration replacing the
        // earlier one.
        server.on("GET", "/cut", reply);
        Client client(io.get_executor());
        CancelHandle cancel;
        Request request("GET", server.url("/cut"));
        // The request gets a copy of the handle, and the consumer below cancels through the
        // original; this works because copies refer to one shared cancellation.
        request.cancel = cancel;
        std::uint64_t taken = 0;
        qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
            auto response = co_await client.stream(std::move(request));
            EXPECT_TRUE(response);
            if (!response) co_return;
            auto take = [&](std::span<const char> piece) {
                taken += piece.size();
                // The stalled body is cut from here once all of it is in (the lost connection
                // must end by itself: a cancel there would race its error).
                if (c.kind == ErrorKind::Cancelled && taken == c.arrives) cancel.cancel();
                return BodyIntake::Taken;
            };
            auto consumed = co_await response->consume_body(take);
            EXPECT_FALSE(consumed);
            if (consumed) co_return;
            EXPECT_EQ(consumed.error().kind(), c.kind);
            EXPECT_TRUE(consumed.error().text().starts_with(c.text_start)) << consumed.error().text();
            // A second reader of the same body finds it over.
            auto again = co_await response->next_chunk();
            EXPECT_FALSE(again && !again->empty());
        });
        // Checked outside the coroutine, so it also catches a run that left early at one of the
        // co_returns.
        EXPECT_EQ(taken, c.arrives);
        // A context whose run() has come to its end counts as stopped; this clears that state
        // before the next case.
        io.restart();
    }
}

// The server stops after 1 MiB of an announced 64 MiB, so the reader ends up waiting with nothing
// left to wake it but the cancel.
TEST_F(HttpStreamTest, CancelHandleEndsATransferMidBody) {
    Reply body = Reply::generated(64 << 20);
    body.stall_after = 1 << 20;
    server.on("GET", "/body", body);
    Client client(io.get_executor());
    CancelHandle cancel;
    Request request("GET", server.url("/body"));
    request.cancel = cancel;
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(std::move(request));
        EXPECT_TRUE(response);
        if (!response) co_return;
        // A first piece in hand proves that the transfer is in the middle of its body before the
        // cancel is sent.
        auto first = co_await response->next_chunk();
        EXPECT_TRUE(first && !first->empty());
        // From another thread, while the reader waits for bytes that never come.
        std::thread canceller([&] {
            std::this_thread::sleep_for(100ms);
            cancel.cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        Result<std::string> chunk;
        // Reads off what is left of the first 1 MiB, then waits. An empty chunk would also end the
        // loop, which is why the error is checked separately afterwards.
        do {
            chunk = co_await response->next_chunk();
        } while (chunk && !chunk->empty());
        // Needed before the scope ends: destroying a thread that is still joinable terminates the
        // program, and this one uses the handle by reference.
        canceller.join();
        // The cancel comes after about 100 ms; the wide limit leaves room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_FALSE(chunk);
        if (!chunk) {
            EXPECT_EQ(chunk.error().kind(), ErrorKind::Cancelled);
        }
        if (!chunk) {
            EXPECT_EQ(chunk.error().text(), "cancelled");
        }
    });
}

// Cancels through the coroutine machinery instead of a CancelHandle: the read loses a race against
// a timer, and that must end the whole transfer, not just the one wait.
TEST_F(HttpStreamTest, CancellingTheAwaitedReadEndsTheTransfer) {
    Reply body = Reply::generated(64 << 20);
    body.stall_after = 1000;
    server.on("GET", "/body", body);
    Client client(io.get_executor());
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(Request("GET", server.url("/body")));
        EXPECT_TRUE(response);
        if (!response) co_return;
        auto first = co_await response->next_chunk();
        EXPECT_TRUE(first && first->size() == 1000);
        // The timer wins; the losing read is cancelled through its slot.
        auto raced = co_await (response->next_chunk() || sleep_for(100ms));
        // Index 0 would be the read and 1 is the timer. The || operator returns after both sides
        // have finished, so no read is pending when the next one starts.
        EXPECT_EQ(raced.index(), 1u);
        auto after = co_await response->next_chunk();
        EXPECT_FALSE(after);
        if (!after) {
            EXPECT_EQ(after.error().kind(), ErrorKind::Cancelled);
        }
    });
}

// The reply is held back for 5 s and the timer fires after 100 ms. Finishing within 2 s shows that
// the cancelled fetch did not sit out the server's delay.
TEST_F(HttpStreamTest, CancellingAFetchBeforeTheReplyIsPrompt) {
    Reply slow = Reply::text("late");
    slow.delay = 5s;
    server.on("GET", "/slow", slow);
    server.on("GET", "/fast", Reply::text("fast"));
    Client client(io.get_executor());
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        auto raced = co_await (client.fetch(Request("GET", server.url("/slow"))) || sleep_for(100ms));
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        // The client is still whole.
        auto next = co_await client.fetch(Request("GET", server.url("/fast")));
        EXPECT_TRUE(next && next->body == "fast");
    });
}

// The handle is cancelled before the request even receives it. The fetch must fail with Cancelled,
// and the server's count of 0 shows that nothing went out.
TEST_F(HttpStreamTest, CancelledBeforeItStartsNeverSends) {
    server.on("GET", "/x", Reply::text("x"));
    Client client(io.get_executor());
    CancelHandle cancel;
    cancel.cancel();
    Request request("GET", server.url("/x"));
    request.cancel = cancel;
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto result = co_await client.fetch(std::move(request));
        EXPECT_FALSE(result);
        if (!result) {
            EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
        }
    });
    EXPECT_EQ(server.request_count(), 0u);
}

// The 256 MiB body is abandoned after one chunk. Its unfinished transfer must not keep the same
// client from serving the next request.
TEST_F(HttpStreamTest, DroppingAResponseMidBodyLeavesTheClientUsable) {
    server.on("GET", "/big", Reply::generated(256 << 20));
    server.on("GET", "/small", Reply::text("small"));
    Client client(io.get_executor());
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        {
            auto response = co_await client.stream(Request("GET", server.url("/big")));
            EXPECT_TRUE(response);
            // The result does not matter here; the read only makes sure the body is under way. The
            // response is destroyed at the end of this block, before the second request starts.
            if (response) (void)co_await response->next_chunk();
        }
        auto small = co_await client.fetch(Request("GET", server.url("/small")));
        EXPECT_TRUE(small && small->body == "small");
    });
}

TEST_F(HttpStreamTest, ReadBodyStopsAtItsLimit) {
    server.on("GET", "/body", Reply::generated(1 << 20));
    server.on("GET", "/short", Reply::text("short"));
    Client client(io.get_executor());
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(Request("GET", server.url("/body")));
        EXPECT_TRUE(response);
        if (!response) co_return;
        // Reaching the limit is no error: the caller gets exactly the first 65536 bytes of the 1
        // MiB.
        auto capped = co_await response->read_body(65536);
        EXPECT_TRUE(capped && *capped == qelt_test::generated_bytes(0, 65536));
        // The capped response is still alive and unfinished here, so this also shows a second
        // request running beside it.
        auto short_reply = co_await client.stream(Request("GET", server.url("/short")));
        EXPECT_TRUE(short_reply);
        if (!short_reply) co_return;
        auto whole = co_await short_reply->read_body(65536);
        EXPECT_TRUE(whole && *whole == "short");
    });
}

// The reply announces 1 MiB and the connection closes after 300000 bytes. The reader must get an
// error and not the empty chunk that marks a complete body.
TEST_F(HttpStreamTest, AConnectionLostMidBodyEndsWithABodyError) {
    Reply cut = Reply::generated(1 << 20);
    cut.close_after = 300000;
    server.on("GET", "/cut", cut);
    Client client(io.get_executor());
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.stream(Request("GET", server.url("/cut")));
        EXPECT_TRUE(response);
        if (!response) co_return;
        std::uint64_t received = 0;
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk) {
                // Only the fixed part with the URL is compared; the cause after the colon is left
                // open.
                EXPECT_TRUE(chunk.error().text().starts_with("http: error reading response body for url (" + server.url("/cut") + "): "))
                    << chunk.error().text();
                break;
            }
            EXPECT_FALSE(chunk->empty()) << "a cut body must not end cleanly";
            if (chunk->empty()) break;
            received += chunk->size();
        }
        // Everything that did arrive was handed over before the error.
        EXPECT_EQ(received, 300000u);
    });
}

}  // namespace

namespace {

// Destroys the context while a caller is suspended in next_chunk(). A weak pointer then tells
// whether the coroutine's frame was really released.
TEST(HttpTeardown, DestroyingTheContextMidTransferReleasesTheSuspendedCaller) {
    FakeHttpServer server;
    Reply stalled = Reply::generated(1 << 20);
    stalled.stall_after = 1000;
    server.on("GET", "/stalled", stalled);
    // The one strong reference is moved into the lambda below, so the test itself keeps none and
    // the weak pointer expires once the lambda and the coroutine are gone.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool got_head = false;
    {
        asio::io_context io;
        // Declared after the context, so it is destroyed first, while the caller has still not
        // been resumed.
        Client client(io.get_executor());
        asio::co_spawn(
            io,
            [&client, &got_head, &server, held = std::move(token)]() -> asio::awaitable<void> {
                // Puts a reference into the coroutine's own frame, so a leaked frame keeps the
                // weak pointer alive.
                auto keep = held;
                auto response = co_await client.stream(Request("GET", server.url("/stalled")));
                got_head = response.has_value();
                if (!response) co_return;
                for (;;) {
                    auto chunk = co_await response->next_chunk();  // the second never completes
                    if (!chunk || chunk->empty()) co_return;
                }
            },
            asio::detached);
        // Limited in time because the coroutine never finishes and a plain run() would not return.
        io.run_for(300ms);
    }
    EXPECT_TRUE(got_head);
    // The suspended coroutine (and with it the transfer and the client) is gone.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
