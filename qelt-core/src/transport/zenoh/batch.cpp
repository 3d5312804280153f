#include "transport/zenoh/batch.hpp"

#include <algorithm>

namespace qelt_core::transport::zenoh {

std::uint64_t BatchBuilder::next_sn() {
    const auto sn = tx_.next_sn;
    tx_.next_sn = (tx_.next_sn + 1) & tx_.sn_mask;
    return sn;
}

void BatchBuilder::add_network(wire::ByteView message) {
    if (in_frame_ && out_.size() - batch_start_ - 2 + message.size() <= tx_.batch_size) {
        out_.insert(out_.end(), message.begin(), message.end());
        return;
    }
    close_batch();
    if (wire::frame_header_size(tx_.next_sn) + message.size() <= tx_.batch_size) {
        open_batch();
        wire::encode_frame_header(out_, true, next_sn());
        in_frame_ = true;
        out_.insert(out_.end(), message.begin(), message.end());
        return;
    }
    fragment(message);
}

void BatchBuilder::add_keep_alive() {
    close_batch();
    open_batch();
    wire::encode_keep_alive(out_);
    close_batch();
}

void BatchBuilder::add_close() {
    close_batch();
    open_batch();
    wire::encode_close(out_, wire::Close{wire::close_reason::kGeneric, true});
    close_batch();
}

void BatchBuilder::open_batch() {
    batch_start_ = out_.size();
    out_.push_back(0);  // the length, known once the batch is closed
    out_.push_back(0);
    batch_open_ = true;
}

void BatchBuilder::close_batch() {
    if (batch_open_) {
        const std::size_t length = out_.size() - batch_start_ - 2;
        if (length == 0) {
            out_.resize(batch_start_);
        } else {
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
        const std::size_t room = tx_.batch_size - header;
        const std::size_t n = std::min(room, message.size() - offset);
        const bool more = offset + n < message.size();
        open_batch();
        wire::encode_fragment_header(out_, true, more, next_sn(), first);
        first = false;
        const auto piece = message.subspan(offset, n);
        out_.insert(out_.end(), piece.begin(), piece.end());
        offset += n;
        close_batch();
    }
}

}  // namespace qelt_core::transport::zenoh
