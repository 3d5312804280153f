#pragma once

#include <cstddef>

// A receive from a TCP socket that also says whether it emptied the socket, from the kernel's
// count of what is left (a peer's close still to be read counts as something left).
namespace qelt_core::system {

struct StreamReceive {
    long received = 0;  // bytes, 0 at the end of the stream, -1 on failure
    int error = 0;  // errno of a failure (EAGAIN when there was nothing to read)
    bool emptied = false;  // nothing is left to read: the next read would have to wait
};

// Asks the kernel to say, with each receive on `socket`, what it left; false where it cannot
// (the receives then never report the socket emptied).
bool report_what_receives_leave(int socket);

// One receive that does not wait; a `peek` leaves what it copied in the socket.
StreamReceive receive_noting_rest(int socket, void* data, std::size_t size, bool peek = false);

}  // namespace qelt_core::system
