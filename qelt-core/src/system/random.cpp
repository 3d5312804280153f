/*
 * Fills a buffer from getrandom, going round again after a short read or an interrupting signal;
 * other errors end it with the errno text.
 */
#include "system/random.hpp"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace qelt_core::system {

Status kernel_random_bytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const ssize_t got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::message(std::string("the random number generator failed: ") +
                                                      std::strerror(errno)));
        }
        // Drops the filled part, so the loop ends once nothing remains.
        out = out.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

}  // namespace qelt_core::system
