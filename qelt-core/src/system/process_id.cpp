/*
 * Widens the pid_t results of getpid and getppid to long.
 */
#include "system/process_id.hpp"

#include <unistd.h>

namespace qelt_core::system {

long current_process_id() { return long(::getpid()); }

long parent_process_id() { return long(::getppid()); }

}  // namespace qelt_core::system
