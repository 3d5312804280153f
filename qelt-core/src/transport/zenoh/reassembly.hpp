#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "transport/zenoh/wire.hpp"

// Reassembly of the fragment chains a peer sends for messages larger than one batch.
namespace qelt_core::transport::zenoh {

// One channel's chain (reliable and best effort each have their own: a peer may interleave
// them). Fed the fragments of that channel in arrival order.
class Reassembly {
public:
    struct Outcome {
        std::optional<wire::Bytes> message;  // a whole message, when this fragment ended a chain
        std::string_view dropped;            // why a partial or this fragment was given up, else empty
    };

    // `in_sequence`: the fragment's sequence number follows the last one of its channel.
    // `markers`: the peer speaks patch 1, so every chain starts with the "first" marker.
    // A chain that would grow beyond `limit` bytes is dropped whole.
    Outcome add(const wire::Fragment& fragment, bool in_sequence, bool markers, std::size_t limit);
    // Forgets a partial chain (a new link, or a fragment out of order).
    void reset();

private:
    wire::Bytes buffer_;
    bool collecting_ = false;  // a chain has started and not ended
    bool discarding_ = false;  // the current chain was given up; skip its remaining fragments
};

}  // namespace qelt_core::transport::zenoh
