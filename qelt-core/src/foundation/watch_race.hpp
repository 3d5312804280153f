#pragma once

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "foundation/watch.hpp"

namespace qelt_core {

// A fair coin for the order in which the sides of a race are checked: an operator race
// checks its left side first, and a fixed order would let that side win every tie.
bool coin_flip();

// Awaits `work` against a change of the watched value, checking the two in a random order;
// the first to finish cancels the other. None when the work finished first, else what
// changed() gave (false: the value's sender is gone).
template <typename T, typename W>
boost::asio::awaitable<std::optional<bool>> race_with_change(boost::asio::awaitable<W> work,
                                                             WatchReceiver<T>& watched) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (coin_flip()) {
        auto first = co_await (watched.changed() || std::move(work));
        if (first.index() == 0) co_return std::get<0>(first);
        co_return std::nullopt;
    }
    auto first = co_await (std::move(work) || watched.changed());
    if (first.index() == 1) co_return std::get<1>(first);
    co_return std::nullopt;
}

}  // namespace qelt_core
