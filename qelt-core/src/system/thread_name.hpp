#pragma once

#include <string>
#include <string_view>

namespace qelt_core::system {

// The longest start of `name` that fits the kernel's 15 bytes for a thread name without
// splitting a UTF-8 sequence.
std::string thread_name_prefix(std::string_view name);

// Names the calling thread (as shown by ps and in crash reports); a failure is ignored.
void name_current_thread(std::string_view name);

}  // namespace qelt_core::system
