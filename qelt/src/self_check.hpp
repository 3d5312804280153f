#pragma once

namespace quorvane {

// Prints "quorvane 2.0.0 self-check ok"; a staged executable is vetted by this line.
int run_self_check();

}  // namespace quorvane
