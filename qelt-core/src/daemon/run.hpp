#pragma once

// Running the daemon as the whole of a process: the headless `run`.

#include <cstddef>

#include "daemon/handle.hpp"
#include "foundation/error.hpp"

namespace qelt_core::daemon {

// Runs the daemon task on its runtime (one thread unless `threads` says otherwise) until it
// ends. Answers its end: success after a normal shutdown (a signal, Shutdown), the error that
// ended it otherwise.
Status run_daemon_to_end(Root root, bool headless, DaemonOptions options = {}, std::size_t threads = 0);

}  // namespace qelt_core::daemon
