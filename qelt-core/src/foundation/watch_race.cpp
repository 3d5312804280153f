/*
 * Draws a random bit from a generator that each thread seeds once, so no lock is needed.
 */
#include "foundation/watch_race.hpp"

#include <random>

namespace qelt_core {

bool coin_flip() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1) != 0;
}

}  // namespace qelt_core
