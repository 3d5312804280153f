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
class BatchBuilder {
public:
    explicit BatchBuilder(TxState& tx) : tx_(tx) {}

    void add_network(const wire::Bytes& message);
    void add_keep_alive();
    void add_close();

    // Every batch so far, each behind its 16-bit length, ready to write.
    wire::Bytes take();
    std::size_t pending_size() const { return out_.size() + batch_.size(); }

private:
    void start_frame();
    void fragment(const wire::Bytes& message);
    void flush();
    std::uint64_t next_sn();

    TxState& tx_;
    wire::Bytes batch_;
    wire::Bytes out_;
    bool in_frame_ = false;
};

}  // namespace qelt_core::transport::zenoh
