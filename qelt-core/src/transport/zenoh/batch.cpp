/*
 * Lays batches into the caller's buffer and fills in each two-byte length once the batch ends.
 * encode_network adds messages to the open frame and calls place when one overflows it; place then
 * starts a new batch in front of that message or has fragment cut it up. Sequence numbers live in
 * the TxState held by reference, so numbering carries on across builders that share it.
 */
#include "transport/zenoh/batch.hpp"

#include <algorithm>

namespace qelt_core::transport::zenoh {

std::uint64_t BatchBuilder::next_sn() {
    // The mask wraps the number: with a mask of 0xFF, 255 is followed by 0.
    const auto sn = tx_.next_sn;
    tx_.next_sn = (tx_.next_sn + 1) & tx_.sn_mask;
    return sn;
}

void BatchBuilder::add_network(wire::ByteView message) {
    encode_network([message](wire::Bytes& out) { out.insert(out.end(), message.begin(), message.end()); });
}

void BatchBuilder::place(std::size_t start) {
    const std::size_t size = out_.size() - start;
    close_batch(start);
    if (wire::frame_header_size(tx_.next_sn) + size <= tx_.batch_size) {
        // A new batch and frame in front of the message, which stays where it is encoded.
        spill_.assign({0, 0});
        wire::encode_frame_header(spill_, true, next_sn());
        out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), spill_.begin(), spill_.end());
        batch_start_ = start;
        batch_open_ = true;
        in_frame_ = true;
        return;
    }
    // Copied out first, because fragment appends to out_ and would otherwise overwrite or move the
    // bytes it reads.
    spill_.assign(out_.begin() + static_cast<std::ptrdiff_t>(start), out_.end());
    out_.resize(start);
    fragment(spill_);
}

void BatchBuilder::add_keep_alive() {
    close_batch(out_.size());
    open_batch();
    wire::encode_keep_alive(out_);
    close_batch(out_.size());
}

void BatchBuilder::add_close() {
    close_batch(out_.size());
    open_batch();
    wire::encode_close(out_, wire::Close{wire::close_reason::kGeneric, true});
    close_batch(out_.size());
}

void BatchBuilder::open_batch() {
    batch_start_ = out_.size();
    out_.push_back(0);  // the length, known once the batch is closed
    out_.push_back(0);
    batch_open_ = true;
}

// Closes the open batch where `end` is; what follows `end` is no part of it.
void BatchBuilder::close_batch(std::size_t end) {
    if (batch_open_) {
        const std::size_t length = end - batch_start_ - 2;
        // Nothing followed the length prefix, so the prefix goes too and no empty batch is sent.
        if (length == 0) {
            out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(batch_start_),
                       out_.begin() + static_cast<std::ptrdiff_t>(end));
        } else {
            // Low byte first: a length of 300 is stored as 2C 01.
            out_[batch_start_] = static_cast<std::uint8_t>(length & 0xFF);
            out_[batch_start_ + 1] = static_cast<std::uint8_t>(length >> 8);
        }
    }
    batch_open_ = false;
    in_frame_ = false;
}

void BatchBuilder::fragment(wire::ByteView message) {
    std::size_t offset = 0;
    bool first = tx_.fragment_markers;
    while (offset < message.size()) {
        const std::size_t header = 1 + wire::varint_size(tx_.next_sn) + (first ? 1 : 0);
        // With a batch size of 100 and a two-byte header, 250 bytes go out as 98, 98 and 54, and
        // only the last has more = false.
        const std::size_t room = tx_.batch_size - header;
        const std::size_t n = std::min(room, message.size() - offset);
        const bool more = offset + n < message.size();
        open_batch();
        wire::encode_fragment_header(out_, true, more, next_sn(), first);
        first = false;
        const auto piece = message.subspan(offset, n);
        out_.insert(out_.end(), piece.begin(), piece.end());
        offset += n;
        close_batch(out_.size());
    }
}

}  // namespace qelt_core::transport::zenoh
