#pragma once

#include <optional>
#include <string>

// Facts about the running process and its machine that come from system calls.
namespace qelt_core::system {

// gethostname(2) cut at the first NUL (at most 256 bytes); none when the call fails. The
// bytes are the system's: callers decide what to do with text that is not UTF-8.
std::optional<std::string> host_name();

// geteuid(2).
unsigned effective_user_id();

// Whether standard output is a terminal (progress lines are drawn only there).
bool stdout_is_terminal();

}  // namespace qelt_core::system
