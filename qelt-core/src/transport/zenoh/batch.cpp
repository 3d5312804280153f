#include "transport/zenoh/batch.hpp"

#include <algorithm>

#include "transport/zenoh/link.hpp"

namespace qelt_core::transport::zenoh {

std::uint64_t BatchBuilder::next_sn() {
    const auto sn = tx_.next_sn;
    tx_.next_sn = (tx_.next_sn + 1) & tx_.sn_mask;
    return sn;
}

void BatchBuilder::add_network(const wire::Bytes& message) {
    if (in_frame_ && batch_.size() + message.size() <= tx_.batch_size) {
        batch_.insert(batch_.end(), message.begin(), message.end());
        return;
    }
    flush();
    if (wire::frame_header_size(tx_.next_sn) + message.size() <= tx_.batch_size) {
        start_frame();
        batch_.insert(batch_.end(), message.begin(), message.end());
        return;
    }
    fragment(message);
}

void BatchBuilder::add_keep_alive() {
    flush();
    wire::encode_keep_alive(batch_);
    flush();
}

void BatchBuilder::add_close() {
    flush();
    wire::encode_close(batch_, wire::Close{wire::close_reason::kGeneric, true});
    flush();
}

wire::Bytes BatchBuilder::take() {
    flush();
    return std::move(out_);
}

void BatchBuilder::start_frame() {
    wire::encode_frame_header(batch_, true, next_sn());
    in_frame_ = true;
}

void BatchBuilder::fragment(const wire::Bytes& message) {
    std::size_t offset = 0;
    bool first = tx_.fragment_markers;
    while (offset < message.size()) {
        const std::size_t header = 1 + wire::varint_size(tx_.next_sn) + (first ? 1 : 0);
        const std::size_t room = tx_.batch_size - header;
        const std::size_t n = std::min(room, message.size() - offset);
        const bool more = offset + n < message.size();
        wire::encode_fragment_header(batch_, true, more, next_sn(), first);
        first = false;
        batch_.insert(batch_.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                      message.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
        flush();
    }
}

void BatchBuilder::flush() {
    if (!batch_.empty()) append_framed(out_, batch_);
    batch_.clear();
    in_frame_ = false;
}

}  // namespace qelt_core::transport::zenoh
