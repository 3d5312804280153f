/*
 * Turns on TCP_INQ for a socket, then reads the byte count the kernel attaches as a control
 * message to each receive. The option has to be set before the receives; without that message
 * `emptied` keeps its default of false.
 */
#include "system/stream_receive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace qelt_core::system {

bool report_what_receives_leave(int socket) {
    const int on = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

StreamReceive receive_noting_rest(int socket, void* data, std::size_t size, bool peek) {
    iovec piece{data, size};
    // Aligned for cmsghdr, since the CMSG macros read headers straight out of this buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = 0;
    do {
        received = ::recvmsg(socket, &message, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    } while (received < 0 && errno == EINTR);
    StreamReceive out;
    out.received = static_cast<long>(received);
    if (received < 0) {
        // Read before any other call can overwrite errno.
        out.error = errno;
        return out;
    }
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_TCP && entry->cmsg_type == TCP_CM_INQ && entry->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int left = 0;
            std::memcpy(&left, CMSG_DATA(entry), sizeof left);
            // A count of 0 means drained; 12 would mean bytes are still waiting.
            out.emptied = left == 0;
        }
    }
    return out;
}

}  // namespace qelt_core::system
