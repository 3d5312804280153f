#pragma once

// Socket calls that Asio does not offer.
namespace qelt_core::system {

enum class PeekResult {
    Closed,   // the peer closed its side: nothing more will come
    Pending,  // bytes wait to be read
    Empty,    // nothing to read right now
    Failed,   // the socket broke
};

// Looks at the next byte of a connected socket without taking it and without waiting.
PeekResult peek_socket(int fd);

}  // namespace qelt_core::system
