// The outgoing batches and the reassembly of incoming fragment chains, byte by byte.
#include <gtest/gtest.h>

#include "transport/zenoh/batch.hpp"
#include "transport/zenoh/reassembly.hpp"

namespace {

using namespace qelt_core::transport::zenoh;
using wire::Bytes;

// Splits length-prefixed batches back apart.
std::vector<Bytes> batches_of(const Bytes& framed) {
    // Each batch follows a length of two bytes, low byte first: 04 00 announces 4 bytes, 00 01
    // announces 256. The length itself is left out of the batches given back, so the tests compare
    // plain batch contents.
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (at + 2 <= framed.size()) {
        const std::size_t n = framed[at] | (framed[at + 1] << 8);
        out.emplace_back(framed.begin() + static_cast<std::ptrdiff_t>(at + 2),
                         framed.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
        at += 2 + n;
    }
    // A stray byte after the last batch leaves the position short of the end and fails here, so no
    // test can pass on output it only partly read.
    EXPECT_EQ(at, framed.size());
    return out;
}

// The keep-alive closes the frame before it and is not joined by the one after it, so two messages
// and one keep-alive make three batches. It takes no sequence number: the frames around it are 5
// and 6.
TEST(ZenohBatches, AKeepAliveNeverSharesABatchWithAFrame) {
    TxState tx;
    tx.next_sn = 5;
    Bytes out;
    BatchBuilder builder(tx, out);
    builder.add_network(Bytes{0x1D, 0xAA});
    builder.add_keep_alive();
    builder.add_network(Bytes{0x1D, 0xBB});
    builder.finish();
    const auto batches = batches_of(out);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0], (Bytes{0x25, 0x05, 0x1D, 0xAA}));  // FRAME | R, sn 5
    EXPECT_EQ(batches[1], (Bytes{0x04}));                    // KEEP_ALIVE alone
    EXPECT_EQ(batches[2], (Bytes{0x25, 0x06, 0x1D, 0xBB}));  // a new frame, sn 6
}

// The batch size counts the frame's header byte and its sequence number, but not the two length
// bytes in front. Two messages of 3 bytes give 2 + 3 + 3 = 8 and fill the batch exactly; the third
// would make 11, so it opens frame 1.
TEST(ZenohBatches, MessagesShareAFrameUpToTheBatchSize) {
    TxState tx;
    tx.batch_size = 8;
    Bytes out;
    BatchBuilder builder(tx, out);
    builder.add_network(Bytes{0x1D, 1, 2});
    builder.add_network(Bytes{0x1D, 3, 4});
    builder.add_network(Bytes{0x1D, 5, 6});
    builder.finish();
    const auto batches = batches_of(out);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], (Bytes{0x25, 0x00, 0x1D, 1, 2, 0x1D, 3, 4}));
    EXPECT_EQ(batches[1], (Bytes{0x25, 0x01, 0x1D, 5, 6}));
}

// The same 10-byte message goes out with and without markers. Full fragments of 6 bytes carry 4
// bytes of message each, or 3 when the marker takes a byte, so the split is 3 + 4 + 3 with markers
// and 4 + 4 + 2 without.
TEST(ZenohBatches, FragmentChainsCarryTheFirstMarkerWhenThePeerSpeaksPatchOne) {
    const Bytes message = {0x1D, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const bool markers : {true, false}) {
        TxState tx;
        tx.batch_size = 6;
        tx.next_sn = 1;
        tx.fragment_markers = markers;
        Bytes out;
        BatchBuilder builder(tx, out);
        builder.add_network(message);
        builder.finish();
        const auto batches = batches_of(out);
        Bytes joined;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const auto& b = batches[i];
            ASSERT_LE(b.size(), 6u);
            const bool last = i + 1 == batches.size();
            const bool first = markers && i == 0;
            std::uint8_t header = 0x26;  // FRAGMENT | R
            // Each fragment but the last says that more follow, and the top bit announces the
            // marker byte. With three fragments and markers the headers are E6, 66 and 26.
            if (!last) header |= 0x40;
            if (first) header |= 0x80;
            EXPECT_EQ(b[0], header) << "fragment " << i << (markers ? " with" : " without") << " markers";
            EXPECT_EQ(b[1], 1 + i);  // consecutive sequence numbers
            // The marker sits between the sequence number and the message bytes, so the first
            // marked fragment has one more byte to skip before joining.
            const std::size_t body = first ? 3 : 2;
            if (first) {
                EXPECT_EQ(b[2], 0x02);  // the "first" marker
            }
            joined.insert(joined.end(), b.begin() + static_cast<std::ptrdiff_t>(body), b.end());
        }
        EXPECT_EQ(joined, message);
        // Each fragment uses up one sequence number, so the next frame carries on right after the
        // chain.
        EXPECT_EQ(tx.next_sn, 1 + batches.size());
    }
}

// A message that no longer fits the open frame starts a batch of its own; one that fits no
// batch goes out as fragments right after the frame, in the same sequence.
TEST(ZenohBatches, AMessageThatOverflowsTheOpenFrameStartsTheNextBatch) {
    TxState tx;
    tx.batch_size = 8;
    tx.next_sn = 3;
    Bytes out;
    BatchBuilder builder(tx, out);
    builder.add_network(Bytes{0x1D, 1});
    builder.add_network(Bytes{0x1D, 2, 3, 4, 5});              // 2 + 2 + 5 > 8: a new frame
    builder.add_network(Bytes{0x1D, 6, 7, 8, 9, 10, 11, 12});  // 2 + 8 > 8: fragments
    // The last fragment is only 4 bytes long, yet this message does not join it: nothing in a
    // fragment says where its payload ends, so it must have the batch to itself.
    builder.add_network(Bytes{0x1D, 13});
    builder.finish();
    const auto batches = batches_of(out);
    ASSERT_EQ(batches.size(), 5u);
    EXPECT_EQ(batches[0], (Bytes{0x25, 3, 0x1D, 1}));
    EXPECT_EQ(batches[1], (Bytes{0x25, 4, 0x1D, 2, 3, 4, 5}));
    // The 8-byte message is cut into 6 + 2, as two of the batch's 8 bytes go to the header and
    // sequence number. No marker byte appears, since this test leaves the markers at their
    // default.
    EXPECT_EQ(batches[2], (Bytes{0x66, 5, 0x1D, 6, 7, 8, 9, 10}));  // FRAGMENT | R | M
    EXPECT_EQ(batches[3], (Bytes{0x26, 6, 11, 12}));
    EXPECT_EQ(batches[4], (Bytes{0x25, 7, 0x1D, 13}));
    EXPECT_EQ(tx.next_sn, 8u);
}

// The arguments after the payload are the flags more, first and drop, in that order, which is how
// the rows of the table below are to be read.
wire::Fragment piece(std::uint64_t sn, Bytes payload, bool more, bool first = false, bool drop = false) {
    wire::Fragment f;
    f.reliable = false;
    f.sn = sn;
    f.payload = std::move(payload);
    f.more = more;
    f.first = first;
    f.drop = drop;
    return f;
}

// The caller of the reassembly decides whether a fragment followed the one before it, so a gap is
// given here by the flag and not just by a jump in the numbers.
struct Step {
    wire::Fragment fragment;
    bool in_sequence = true;
};

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct ChainCase {
    const char* name;
    bool markers;
    std::vector<Step> steps;
    std::vector<Bytes> messages;          // whole messages, in order
    std::vector<std::string> drop_reasons;  // every reason given, in order
};

class ZenohReassembly : public ::testing::TestWithParam<ChainCase> {};

// One reassembly lives through all steps of a case, so what it does after a drop is tested too. A
// single step can give both a reason and a message, as when a complete new message cuts off an
// unfinished one.
TEST_P(ZenohReassembly, GivesWholeMessagesAndSaysWhatItDropped) {
    const auto& c = GetParam();
    Reassembly chain;
    std::vector<Bytes> messages;
    std::vector<std::string> reasons;
    for (const auto& step : c.steps) {
        auto outcome = chain.add(step.fragment, step.in_sequence, c.markers, 8);
        if (outcome.message) messages.push_back(*outcome.message);
        if (!outcome.dropped.empty()) reasons.emplace_back(outcome.dropped);
    }
    EXPECT_EQ(messages, c.messages);
    // The lists must be equal, so a broken chain is reported once and its later fragments pass in
    // silence. In "lost_fragment", number 3 gives the reason, 4 gives nothing and 5 is a good
    // message again.
    EXPECT_EQ(reasons, c.drop_reasons);
}

// Most cases end with a good one-piece message, to show that a dropped chain does not spoil the
// next. In "beyond_the_limit" the second fragment brings the total to 5 + 4 = 9 bytes, over the
// limit of 8. Without markers, a chain starts at whatever fragment comes after the end of the last
// one.
INSTANTIATE_TEST_SUITE_P(
    Chains, ZenohReassembly,
    ::testing::Values(
        ChainCase{"marked_chain", true,
                  {{piece(1, {1, 2}, true, true)}, {piece(2, {3}, true)}, {piece(3, {4}, false)}},
                  {{1, 2, 3, 4}}, {}},
        ChainCase{"unmarked_chain_without_markers", false,
                  {{piece(1, {1}, true)}, {piece(2, {2}, false)}, {piece(3, {3}, false)}},
                  {{1, 2}, {3}}, {}},
        ChainCase{"chain_joined_half_way", true,
                  {{piece(2, {3}, true)}, {piece(3, {4}, false)}, {piece(4, {5}, false, true)}},
                  {{5}}, {"a fragment came without the start of its message"}},
        ChainCase{"lost_fragment", true,
                  {{piece(1, {1}, true, true)}, {piece(3, {3}, true), false}, {piece(4, {4}, false)},
                   {piece(5, {6}, false, true)}},
                  {{6}}, {"a fragment of the message is missing"}},
        ChainCase{"new_chain_before_the_end", true,
                  {{piece(1, {1}, true, true)}, {piece(2, {7}, false, true)}},
                  {{7}}, {"a new message started before its end"}},
        ChainCase{"sender_dropped", true,
                  {{piece(1, {1}, true, true)}, {piece(2, {}, false, false, true)}, {piece(3, {9}, false, true)}},
                  {{9}}, {"the sender dropped the message"}},
        ChainCase{"beyond_the_limit", true,
                  {{piece(1, {1, 2, 3, 4, 5}, true, true)}, {piece(2, {6, 7, 8, 9}, true)}, {piece(3, {0}, false)},
                   {piece(4, {1}, false, true)}},
                  {{1}}, {"the message is larger than the reassembly limit"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
