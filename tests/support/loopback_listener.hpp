#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace qelt_test {

// Binds the TCP socket `fd` to a port the kernel picks on loopback and listens with `backlog`;
// `address` is then where it listens. Options the test wants go on `fd` before. Fatal
// failures inside: call it under ASSERT_NO_FATAL_FAILURE.
inline void listen_on_loopback(int fd, int backlog, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, backlog), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
}

}  // namespace qelt_test
