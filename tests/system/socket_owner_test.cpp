/*
 * Checks how the user id owning a TCP socket is found from the two ends of its connection.
 * tcp_socket_owner_in is given fixed text in the layout of /proc/net/tcp, while tcp_socket_owner
 * is asked about live loopback connections, one of them opened by a forked child under another
 * user id. The order of the ends decides the answer: the first is the socket asked about and the
 * second its peer, so swapping them asks about the other side. A connection that is not found
 * gives nullopt.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/loopback_listener.hpp"
#include "system/socket_owner.hpp"

namespace {

using qelt_core::system::TcpEnd;

// inet_pton writes the four address bytes in network order, but the port is kept in host order, so
// a port taken from a sockaddr goes through ntohs first.
TcpEnd v4(const char* text, std::uint16_t port) {
    TcpEnd end;
    ::inet_pton(AF_INET, text, end.address.data());
    end.port = port;
    return end;
}

TcpEnd v6(const char* text, std::uint16_t port) {
    TcpEnd end;
    // Both families keep their bytes in the same field, so this flag is what tells them apart.
    end.v6 = true;
    ::inet_pton(AF_INET6, text, end.address.data());
    end.port = port;
    return end;
}

// Lines as a little-endian kernel writes them.
constexpr std::string_view kTable4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1FA4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:1FA4 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:1FA4 01 00000000:00000000 00:00000000 00000000  4242        0 3 1 0 20 4 30 10 -1\n"
    "   3: 0F02000A:D431 0100007F:1FA4 01 00000000:00000000 00:00000000 00000000  1000        0 4 1 0 20 4 30 10 -1\n";
// Addresses are printed as 32-bit words in the machine's byte order: the last four bytes of ::1
// are 00 00 00 01 and appear as 01000000. Ports are plain hexadecimal, 9C41 for 40001 and 1FA4 for
// 8100.
constexpr std::string_view kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1FA4 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 5 1 0 20 4 30 10 -1\n";

TEST(SocketOwner, TheClientsEndIsFoundByBothAddressesAndPorts) {
    struct Case {
        std::string_view table;
        TcpEnd local;
        TcpEnd remote;
        std::optional<unsigned> uid;
    };
    const Case cases[] = {
        {kTable4, v4("127.0.0.1", 54321), v4("127.0.0.1", 8100), 4242u},  // the client's end
        {kTable4, v4("127.0.0.1", 8100), v4("127.0.0.1", 54321), 0u},     // the server's end
        {kTable4, v4("10.0.2.15", 54321), v4("127.0.0.1", 8100), 1000u},   // same port, other address
        {kTable4, v4("127.0.0.1", 54322), v4("127.0.0.1", 8100), std::nullopt},
        {kTable4, v4("127.0.0.2", 54321), v4("127.0.0.1", 8100), std::nullopt},
        {kTable6, v6("::1", 40001), v6("::1", 8100), 1001u},
        {kTable6, v6("::1", 40001), v6("::1", 8101), std::nullopt},
        {kTable4, v6("::1", 40001), v6("::1", 8100), std::nullopt},  // a v6 end is never a v4 line
        {"", v4("127.0.0.1", 54321), v4("127.0.0.1", 8100), std::nullopt},
        {"header\n   0: 0100007F:D431 0100007F:1FA4 01 x\n   1: garbage\n", v4("127.0.0.1", 54321),
         v4("127.0.0.1", 8100), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qelt_core::system::tcp_socket_owner_in(c.table, c.local, c.remote), c.uid)
            << c.local.port << " -> " << c.remote.port;
    }
}

TEST(SocketOwner, ALiveLoopbackConnectionIsThisUsers) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    ASSERT_NO_FATAL_FAILURE(qelt_test::listen_on_loopback(server, 1, address));
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Succeeds without an accept, because the kernel completes the handshake for a connection
    // waiting in the listener's queue.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in client_address{};
    socklen_t length = sizeof client_address;
    // The client was never bound, so the kernel chose its port during connect and has to be asked
    // for it.
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &length), 0);

    const auto owner = qelt_core::system::tcp_socket_owner(v4("127.0.0.1", ntohs(client_address.sin_port)),
                                                           v4("127.0.0.1", ntohs(address.sin_port)));
    // A socket belongs to the effective user of the process that made it, hence geteuid.
    EXPECT_EQ(owner, ::geteuid());
    ::close(client);
    ::close(server);
}

// The owner is the one of the client's socket, not of the server's end of the same
// connection: a client of another user, whose socket is asked about by both its ends.
TEST(SocketOwner, AnotherUsersClientIsTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to open a socket as another user";
    constexpr uid_t kOther = 65534;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    ASSERT_NO_FATAL_FAILURE(qelt_test::listen_on_loopback(server, 1, address));
    // The first pipe brings the client's port to the parent. The second keeps the child, and with
    // it the client's socket, alive until the parent has asked.
    int port_pipe[2];
    int hold_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    ASSERT_EQ(::pipe(hold_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(port_pipe[0]);
        ::close(hold_pipe[1]);
        // The groups go first, since a process that has given up root may no longer change them.
        // _exit leaves without running the test program's exit handlers in the forked copy, and
        // its code tells which step failed.
        if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(1);
        // Made only after the switch, as the owner is fixed when the socket is created.
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        sockaddr_in own{};
        socklen_t length = sizeof own;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length);
        const std::uint16_t port = ntohs(own.sin_port);
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(3);
        // No byte is ever sent: the read ends when the parent closes its writing end. For that the
        // child had to close its own copy of that end above.
        char done = 0;
        (void)::read(hold_pipe[0], &done, 1);  // until the parent has asked
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    std::uint16_t client_port = 0;
    // The parent's copy of the writing end is already closed, so a child that died early gives a
    // short read here and not an endless wait.
    ASSERT_EQ(::read(port_pipe[0], &client_port, sizeof client_port), static_cast<ssize_t>(sizeof client_port));
    const auto client_end = v4("127.0.0.1", client_port);
    const auto server_end = v4("127.0.0.1", ntohs(address.sin_port));
    EXPECT_EQ(qelt_core::system::tcp_socket_owner(client_end, server_end), kOther);
    // The server's end of that connection is queued on our listener, and so ours.
    EXPECT_EQ(qelt_core::system::tcp_socket_owner(server_end, client_end), ::geteuid());
    ::close(hold_pipe[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(port_pipe[0]);
    ::close(server);
}

// The failing lookup uses the client's port plus one, or 1 if the port is 65535, because the next
// number would not fit in 16 bits.
TEST(SocketOwner, AnIpv6ConnectionIsFoundAndAnotherPortIsNot) {
    const int server = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The port is still 0 here, which lets the kernel pick a free one; getsockname fetches it
    // below.
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in6 own{};
    // getsockname also writes to the length, so it is set again before the next use.
    length = sizeof own;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
    const auto client_end = v6("::1", ntohs(own.sin6_port));
    const auto server_end = v6("::1", ntohs(address.sin6_port));
    EXPECT_EQ(qelt_core::system::tcp_socket_owner(client_end, server_end), ::geteuid());
    // Another port of the same client: no such socket.
    EXPECT_EQ(qelt_core::system::tcp_socket_owner(v6("::1", client_end.port == 65535 ? 1 : client_end.port + 1),
                                                  server_end),
              std::nullopt);
    ::close(client);
    ::close(server);
}

}  // namespace
