#pragma once

#include <cstdint>

namespace qelt_test {

// A loopback TCP port that was free a moment ago (the kernel's pick for port 0).
std::uint16_t free_loopback_port();

}  // namespace qelt_test
