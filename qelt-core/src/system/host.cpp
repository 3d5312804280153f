/*
 * Answers each question with one POSIX call and keeps no state between calls.
 */
#include "system/host.hpp"

#include <unistd.h>

#include <array>
#include <string_view>

namespace qelt_core::system {

std::optional<std::string> host_name() {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
    // A name that fills the buffer may lack a NUL, so the view starts at all 256 bytes.
    std::string_view name(buffer.data(), buffer.size());
    if (const auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    return std::string(name);
}

unsigned effective_user_id() { return static_cast<unsigned>(::geteuid()); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace qelt_core::system
