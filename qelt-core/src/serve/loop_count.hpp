#pragma once

#include <memory>
#include <utility>

// A handle on an object every event loop shares, counted apart for one loop. Each forwarded
// request copies a few such handles (the clock, the usage channel) and lets them go again; on
// the object's own count those copies make the loops' cores take the count's cache line from
// one another for every request, and with it the object's first bytes, which make_shared puts
// beside the count. Counted apart, a loop's copies stay on its own core, and the object stays
// alive for as long as any of the loop's handles does.
namespace qelt_core::serve {

template <typename T>
std::shared_ptr<T> counted_for_loop(std::shared_ptr<T> shared) {
    if (!shared) return shared;
    T* object = shared.get();
    auto holder = std::make_shared<std::shared_ptr<T>>(std::move(shared));
    return std::shared_ptr<T>(std::move(holder), object);
}

}  // namespace qelt_core::serve
