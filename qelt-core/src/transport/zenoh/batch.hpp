#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/zenoh/wire.hpp"

// How the session's outgoing messages become batches on the link.
namespace qelt_core::transport::zenoh {

// What the sending side of one link negotiated, and its next sequence number.
struct TxState {
    std::uint16_t batch_size = wire::kDefaultBatchSize;
    std::uint64_t sn_mask = 0xFFFFFFFF;
    std::uint64_t next_sn = 0;
    bool fragment_markers = false;  // the peer speaks patch 1: chains start with the "first" marker
};

// Packs network messages into reliable frames of at most the negotiated batch size; a
// message that does not fit one frame goes out as a chain of fragments, each in a batch of
// its own. A keep-alive always gets a batch of its own: peers read a frame's network
// messages to the end of its batch, so anything after a frame would be taken for one.
//
// Batches are built in place in the caller's buffer, each behind its 16-bit length, so that
// the buffer is written as it is and a message is encoded straight into it.
class BatchBuilder {
public:
    BatchBuilder(TxState& tx, wire::Bytes& out) : tx_(tx), out_(out) {}

    // `encode(wire::Bytes&)` appends one network message to the buffer it is given.
    template <typename Encode>
    void encode_network(Encode&& encode);
    void add_network(wire::ByteView message);
    void add_keep_alive();
    void add_close();

    // Ends the batch being built: the buffer then holds whole batches, ready to write.
    void finish() { close_batch(out_.size()); }
    std::size_t pending_size() const { return out_.size(); }

private:
    void open_batch();
    void close_batch(std::size_t end);
    // The message encoded from `start` to the end of the buffer did not fit where it was put.
    void place(std::size_t start);
    void fragment(wire::ByteView message);
    std::uint64_t next_sn();
    std::size_t open_length() const { return out_.size() - batch_start_ - 2; }

    TxState& tx_;
    wire::Bytes& out_;
    wire::Bytes spill_;            // a message being moved or cut into fragments
    std::size_t batch_start_ = 0;  // where the open batch's length prefix is
    bool batch_open_ = false;
    bool in_frame_ = false;
};

template <typename Encode>
void BatchBuilder::encode_network(Encode&& encode) {
    if (!in_frame_) {
        // Most messages fit a batch: the frame header goes first, its sequence number
        // taken only once the message is known to fit.
        close_batch(out_.size());
        open_batch();
        wire::encode_frame_header(out_, true, tx_.next_sn);
        in_frame_ = true;
        const std::size_t start = out_.size();
        encode(out_);
        if (open_length() <= tx_.batch_size) {
            next_sn();
            return;
        }
        spill_.assign(out_.begin() + static_cast<std::ptrdiff_t>(start), out_.end());
        out_.resize(batch_start_);
        batch_open_ = false;
        in_frame_ = false;
        fragment(spill_);
        return;
    }
    const std::size_t start = out_.size();
    encode(out_);
    if (open_length() > tx_.batch_size) place(start);
}

}  // namespace qelt_core::transport::zenoh
