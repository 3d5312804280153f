/*
 * Opens real loopback TCP connections and checks what receive_noting_rest tells about a receive:
 * the byte count, the error and whether the socket was left empty. Each receiver is first passed
 * to report_what_receives_leave. Where bytes are sent, the test polls the receiver before reading,
 * since a finished send does not mean that the data has arrived at the other end.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/loopback_listener.hpp"
#include "system/stream_receive.hpp"

namespace {

using qelt_core::system::receive_noting_rest;
using qelt_core::system::report_what_receives_leave;

// Both ends of one loopback TCP connection.
struct Connection {
    // -1 marks an end that is not held. A test that closes one itself must put -1 back, or the
    // destructor would close the same number twice.
    int sender = -1;
    int receiver = -1;
    ~Connection() {
        if (sender >= 0) ::close(sender);
        if (receiver >= 0) ::close(receiver);
    }
};

// Connecting before accepting works in one thread because the kernel finishes the handshake in the
// listener's queue. A failed ASSERT only leaves this function, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void connect_pair(Connection& connection) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    ASSERT_NO_FATAL_FAILURE(qelt_test::listen_on_loopback(listener, 1, address));
    connection.sender = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(connection.sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    connection.receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(connection.receiver, 0);
}

// Waits, without a time limit of its own, until the receiver has `events` to see.
void wait_for(int socket, short events) {
    pollfd entry{socket, events, 0};
    ASSERT_EQ(::poll(&entry, 1, -1), 1);
}

// What the kernel leaves after a receive is what tells a reader whether to try again at once:
// bytes beyond the buffer and a close still to be read both count, an empty socket does not.
TEST(StreamReceive, SaysWhetherTheSocketWasLeftEmpty) {
    struct Case {
        const char* name;
        std::string sent;
        bool then_close;
        std::size_t buffer;
        long received;
        bool emptied;
    };
    // "event one" is 9 bytes, so a buffer of 5 leaves 4 behind. In the last case all 9 fit, yet
    // the socket does not count as emptied because the end of the stream is still unread.
    const std::vector<Case> cases = {
        {"all that came fits", "event one", false, 64, 9, true},
        {"more than the buffer holds", "event one", false, 5, 5, false},
        {"the peer closed after its bytes", "event one", true, 64, 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        ASSERT_NO_FATAL_FAILURE(connect_pair(connection));
        ASSERT_TRUE(report_what_receives_leave(connection.receiver));
        ASSERT_EQ(::send(connection.sender, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
        if (c.then_close) {
            ::close(connection.sender);
            connection.sender = -1;
            // POLLIN could already fire for the bytes alone; waiting for the close makes sure that
            // both are there before the receive.
            ASSERT_NO_FATAL_FAILURE(wait_for(connection.receiver, POLLRDHUP));
        } else {
            ASSERT_NO_FATAL_FAILURE(wait_for(connection.receiver, POLLIN));
        }
        std::string buffer(c.buffer, '\0');
        const auto got = receive_noting_rest(connection.receiver, buffer.data(), buffer.size());
        EXPECT_EQ(got.received, c.received);
        EXPECT_EQ(got.emptied, c.emptied);
        EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(got.received)), c.sent.substr(0, c.buffer));
        if (c.then_close) {
            // The close that was reported as left over is now read as 0 bytes.
            EXPECT_EQ(receive_noting_rest(connection.receiver, buffer.data(), buffer.size()).received, 0);
        }
    }
}

TEST(StreamReceive, AnEmptySocketFailsWithoutWaiting) {
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(connect_pair(connection));
    ASSERT_TRUE(report_what_receives_leave(connection.receiver));
    char byte = 0;
    // Nothing was sent and the test never made the socket non-blocking, so the call itself must
    // not wait.
    const auto got = receive_noting_rest(connection.receiver, &byte, 1);
    EXPECT_EQ(got.received, -1);
    EXPECT_TRUE(got.error == EAGAIN || got.error == EWOULDBLOCK) << got.error;
    EXPECT_FALSE(got.emptied);
}

}  // namespace
