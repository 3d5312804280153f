#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/watch.hpp"

// A handle on an object every event loop shares, counted apart for one loop. Each forwarded
// request copies a few such handles (the clock, the usage channel) and lets them go again; on
// the object's own count those copies make the loops' cores take the count's cache line from
// one another for every request, and with it the object's first bytes, which make_shared puts
// beside the count. Counted apart, a loop's copies stay on its own core, and the object stays
// alive for as long as any of the loop's handles does.
namespace qelt_core::serve {

namespace loop_count_detail {
// Room of its own for the count: the loops' handles, made one after the other, would
// otherwise share a cache line and with it their copies.
template <typename T>
struct alignas(64) Holder {
    std::shared_ptr<T> shared;
};

template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
}  // namespace loop_count_detail

template <typename T>
std::shared_ptr<T> counted_for_loop(std::shared_ptr<T> shared) {
    if (!shared) return shared;
    T* object = shared.get();
    auto holder = std::make_shared<loop_count_detail::Holder<T>>(std::move(shared));
    return std::shared_ptr<T>(std::move(holder), object);
}

// A watch's value as the requests of one loop last took it, with its number.
template <typename T>
struct SeenValue {
    std::optional<std::uint64_t> version;
    T value{};
};

// The watch's current value for a request of the loop that owns `seen`: taken from the watch
// (under its lock) only when its number moved, and a shared value then held on a handle
// counted for the loop. A request copies what this answers, and so keeps what it saw.
template <typename T>
const T& latest_seen(const WatchReceiver<T>& watch, SeenValue<T>& seen) {
    if (!seen.version || *seen.version != watch.version()) {
        auto [value, version] = watch.borrow_with_version();
        if constexpr (loop_count_detail::IsShared<T>::value) {
            seen.value = counted_for_loop(std::move(value));
        } else {
            seen.value = std::move(value);
        }
        seen.version = version;
    }
    return seen.value;
}

}  // namespace qelt_core::serve
