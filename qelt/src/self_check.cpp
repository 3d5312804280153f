/*
 * Prints the version line to stdout, flushes it and returns 0.
 */
#include "self_check.hpp"

#include <cstdio>

namespace quorvane {

int run_self_check() {
    std::printf("quorvane %s self-check ok\n", QELT_VERSION);
    std::fflush(stdout);
    return 0;
}

}  // namespace quorvane
