#pragma once

#include <chrono>
#include <functional>

namespace qelt_test {

// Polls `condition` every 10 ms until it holds or `limit` has passed; answers whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qelt_test
