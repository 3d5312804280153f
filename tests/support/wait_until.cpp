/*
 * Tests the condition before the clock on each round, so it is tried at least once even with a
 * limit of zero.
 */
#include "support/wait_until.hpp"

#include <thread>

namespace qelt_test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qelt_test
