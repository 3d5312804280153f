/*
 * Peeks at one byte without blocking and sorts the outcome of recv into closed, pending, empty or
 * failed.
 */
#include "system/socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace qelt_core::system {

PeekResult peek_socket(int fd) {
    char byte = 0;
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return PeekResult::Closed;
    if (n > 0) return PeekResult::Pending;
    // An interrupted call also counts as empty.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeekResult::Empty;
    return PeekResult::Failed;
}

}  // namespace qelt_core::system
