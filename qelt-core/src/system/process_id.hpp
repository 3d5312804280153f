#pragma once

namespace qelt_core::system {

// This process's id (getpid(2)).
long current_process_id();
// The parent's id (getppid(2)).
long parent_process_id();

}  // namespace qelt_core::system
