#include "transport/zenoh/reassembly.hpp"

namespace qelt_core::transport::zenoh {

void Reassembly::reset() {
    buffer_.clear();
    collecting_ = false;
    discarding_ = false;
}

Reassembly::Outcome Reassembly::add(const wire::Fragment& fragment, bool in_sequence, bool markers,
                                    std::size_t limit) {
    Outcome out;
    if (collecting_ && (!in_sequence || fragment.first)) {
        // A lost fragment or a new chain: what was gathered can never be completed.
        out.dropped = !in_sequence ? "a fragment of the message is missing" : "a new message started before its end";
        reset();
    }
    if (discarding_ && (fragment.first || !in_sequence)) discarding_ = false;
    if (discarding_) {
        if (!fragment.more) discarding_ = false;
        return out;
    }
    if (fragment.drop) {
        // The sender gave the message up half-way.
        if (collecting_) out.dropped = "the sender dropped the message";
        reset();
        return out;
    }
    if (!collecting_) {
        // Without markers any fragment after a chain's end starts the next one.
        if (markers && !fragment.first) {
            if (out.dropped.empty()) out.dropped = "a fragment came without the start of its message";
            discarding_ = fragment.more;
            return out;
        }
        collecting_ = true;
    }
    if (buffer_.size() + fragment.payload.size() > limit) {
        out.dropped = "the message is larger than the reassembly limit";
        reset();
        discarding_ = fragment.more;
        return out;
    }
    buffer_.insert(buffer_.end(), fragment.payload.begin(), fragment.payload.end());
    if (fragment.more) return out;
    out.message = std::move(buffer_);
    reset();
    return out;
}

}  // namespace qelt_core::transport::zenoh
