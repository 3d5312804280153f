#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qelt_core::transport::http {

// A shared switch that ends the transfers it was given to, from any thread. Copies share
// the switch. Once cancelled it stays cancelled: a request started with it afterwards
// fails at once with CoreError::cancelled().
class CancelHandle {
public:
    CancelHandle();

    void cancel() const;
    bool cancelled() const;

    // Internal: runs `callback` once on cancellation (at once when already cancelled).
    // Returns an id for unsubscribe().
    std::uint64_t subscribe(std::function<void()> callback) const;
    void unsubscribe(std::uint64_t id) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qelt_core::transport::http
