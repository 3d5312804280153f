#include "system/thread_name.hpp"

#include <pthread.h>

namespace qelt_core::system {

std::string thread_name_prefix(std::string_view name) {
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax) return std::string(name);
    std::size_t cut = kMax;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void name_current_thread(std::string_view name) {
    const std::string cut = thread_name_prefix(name);
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace qelt_core::system
