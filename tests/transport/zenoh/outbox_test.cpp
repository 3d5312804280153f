// The outbox between the threads that put and the link's writer.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "transport/zenoh/outbox.hpp"

namespace {

using namespace qelt_core::transport::zenoh;
using Added = Outbox::Added;

// The returned function owns the payload, so it may run after this call has ended and more than
// once. The span it builds points into that copy and is used only while encoding.
auto put_of(std::string payload) {
    return [payload = std::move(payload)](wire::Bytes& out) {
        wire::encode_push_put(out, "ulmex/devices/d1/logs",
                              std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    };
}

// Every frame of the taken batches, in order.
std::vector<wire::Frame> frames_of(const wire::Bytes& framed) {
    std::vector<wire::Frame> out;
    std::size_t at = 0;
    while (at + 2 <= framed.size()) {
        const std::size_t n = framed[at] | (framed[at + 1] << 8);
        auto messages = wire::decode_batch(wire::ByteView(framed).subspan(at + 2, n));
        EXPECT_TRUE(messages.has_value());
        // After a batch that cannot be decoded the rest is not read, and the position check below
        // fails too.
        if (!messages) break;
        for (auto& m : *messages) {
            if (auto* frame = std::get_if<wire::Frame>(&m)) out.push_back(std::move(*frame));
        }
        at += 2 + n;
    }
    EXPECT_EQ(at, framed.size());
    return out;
}

// The capacity of 2 counts waiting puts. The results tell the caller what to do: Queued means that
// the writer must be woken, Joined that it need not be, and Full and LinkDown that the put was not
// accepted.
TEST(ZenohOutbox, RefusesPutsBeyondItsCapacityButNeverADeclaration) {
    Outbox box(2);
    EXPECT_EQ(box.put(put_of("a")), Added::LinkDown);
    box.open(TxState{});
    EXPECT_EQ(box.put(put_of("a")), Added::Queued);  // the writer needs waking
    EXPECT_EQ(box.put(put_of("b")), Added::Joined);
    EXPECT_EQ(box.put(put_of("c")), Added::Full);
    // Goes in although the box has just refused a put for being full.
    EXPECT_EQ(box.declare([](wire::Bytes& out) { wire::encode_declare_subscriber(out, 1, "k"); }), Added::Joined);
    EXPECT_EQ(box.keep_alive(), Added::Joined);  // traffic waits: no keep-alive needed

    wire::Bytes taken;
    ASSERT_TRUE(box.take(taken));
    const auto frames = frames_of(taken);
    ASSERT_EQ(frames.size(), 1u);
    // Two puts and the declaration. The refused put left nothing behind, and neither did the
    // keep-alive.
    EXPECT_EQ(frames[0].messages.size(), 3u);
    EXPECT_FALSE(box.take(taken));
    EXPECT_TRUE(taken.empty());

    EXPECT_EQ(box.put(put_of("d")), Added::Queued);  // room again, and a writer to wake
    box.shut();
    EXPECT_FALSE(box.take(taken)) << "what waited for a lost link is dropped";
    EXPECT_EQ(box.put(put_of("e")), Added::LinkDown);
}

// Four threads put at once while a fifth takes. Afterwards the writes are decoded in order to show
// that no message was torn, lost or repeated and that no sequence number was skipped.
TEST(ZenohOutbox, PutsFromManyThreadsArriveWholeInOrderWithConsecutiveSequenceNumbers) {
    constexpr int kThreads = 4;
    constexpr int kPuts = 2'000;
    Outbox box(1'000'000);
    TxState tx;
    tx.batch_size = 1'000;  // many batches
    tx.next_sn = 0xFFFF'FFF0;  // the sequence numbers wrap around
    box.open(tx);

    // Touched only by the writer until it is joined, so it needs no lock.
    std::vector<wire::Bytes> writes;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        wire::Bytes buffer;
        while (true) {
            // Read before the take, not after it. Once it is true all puts have finished, so the
            // take that follows collects the rest; read after an empty take, it could end the loop
            // with late puts still waiting.
            const bool last = done.load();
            if (box.take(buffer)) {
                writes.push_back(buffer);
            } else {
                std::this_thread::yield();
            }
            if (last) break;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPuts; ++i) {
                // The capacity is far above the 8000 puts, so Full would be wrong. Any other loss
                // shows in the count at the end.
                EXPECT_NE(box.put(put_of(fmt::format("{}:{}", t, i))), Added::Full);
            }
        });
    }
    for (auto& th : threads) th.join();
    done = true;
    writer.join();

    // The order between threads is open, but each thread's own puts must stay in order, hence one
    // counter per thread.
    std::vector<int> next(kThreads, 0);
    std::uint64_t expected_sn = tx.next_sn;
    std::size_t received = 0;
    for (const auto& write : writes) {
        for (const auto& frame : frames_of(write)) {
            EXPECT_EQ(frame.sn, expected_sn);
            // The same mask the outbox was opened with, so the expected number wraps where the
            // outbox's does.
            expected_sn = (expected_sn + 1) & tx.sn_mask;
            for (const auto& message : frame.messages) {
                const auto* push = std::get_if<wire::Push>(&message);
                ASSERT_NE(push, nullptr);
                const std::string text(push->payload.begin(), push->payload.end());
                const auto colon = text.find(':');
                ASSERT_NE(colon, std::string::npos) << text;
                const int t = std::stoi(text.substr(0, colon));
                // The payload "2:17" must be the 18th from thread 2, with its counter at 17 before
                // this line raises it.
                EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[t]++) << "thread " << t;
                ++received;
            }
        }
    }
    EXPECT_EQ(received, static_cast<std::size_t>(kThreads * kPuts));
}

}  // namespace

namespace {

// A failed take marks the writer as waiting, and the first message after it gets Queued. While the
// writer is busy with a successful take, new messages only join, because it will look again by
// itself before it waits.
TEST(ZenohOutbox, WakesTheWriterOnlyOnceItHasFoundNothingToTake) {
    Outbox box(100);
    box.open(TxState{});
    wire::Bytes taken;
    EXPECT_FALSE(box.take(taken));  // the writer looks, finds nothing and waits
    EXPECT_EQ(box.put(put_of("a")), Added::Queued);
    EXPECT_EQ(box.put(put_of("b")), Added::Joined);
    ASSERT_TRUE(box.take(taken));  // the writer is now writing: what comes joins its next take
    EXPECT_EQ(box.put(put_of("c")), Added::Joined);
    EXPECT_EQ(box.put(put_of("d")), Added::Joined);
    ASSERT_TRUE(box.take(taken));
    EXPECT_EQ(frames_of(taken).at(0).messages.size(), 2u);
    EXPECT_FALSE(box.take(taken));
    // Nothing waits and the last take failed, so the keep-alive is really added and the writer
    // must be woken.
    EXPECT_EQ(box.keep_alive(), Added::Queued);
}

// Keys that passed are remembered in a few slots so that repeated puts skip the check. The rows
// run in order on one box and each depends on those before it.
TEST(ZenohOutbox, ChecksEveryKeyUntilItHasPassedAndABadKeyEveryTime) {
    Outbox box(100);
    box.open(TxState{});
    std::vector<std::string> checked;
    const auto check = [&](std::string_view key) {
        checked.emplace_back(key);
        return key.find('#') == std::string_view::npos;
    };
    const auto encode = put_of("x");
    const struct {
        std::string_view key;
        // The refused empty key in the first row wakes nobody, so "a/1" is still the first to get
        // Queued. Nothing is taken between the rows, so later good puts join.
        Added added;
        bool checked;
    } cases[] = {
        {"", Added::Refused, true},  // the slots not yet used hold no good key
        {"a/1", Added::Queued, true},
        {"a/1", Added::Joined, false},  // found good just before
        {"bad#", Added::Refused, true},
        {"bad#", Added::Refused, true},  // a refusal is never remembered
        {"a/2", Added::Joined, true},
        {"a/3", Added::Joined, true},
        {"a/4", Added::Joined, true},
        {"a/2", Added::Joined, false},
        {"a/5", Added::Joined, true},  // pushes out the oldest, "a/1"
        {"a/1", Added::Joined, true},
    };
    for (const auto& c : cases) {
        checked.clear();
        // The recording check comes first, so that the call is noted for the empty key too, which
        // it would accept by itself.
        EXPECT_EQ(box.put_on(c.key, [&](std::string_view k) { return check(k) && !k.empty(); }, encode), c.added)
            << c.key;
        EXPECT_EQ(!checked.empty(), c.checked) << c.key;
    }
    box.shut();
    // With a good key a shut box would answer LinkDown, so only a bad key can show the order of
    // the two checks.
    EXPECT_EQ(box.put_on("bad#", check, encode), Added::Refused) << "the key is judged before the link";
}

}  // namespace
