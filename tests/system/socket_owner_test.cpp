#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/loopback_listener.hpp"
#include "system/socket_owner.hpp"

namespace {

using qelt_core::system::TcpEnd;

TcpEnd v4(const char* text, std::uint16_t port) {
    TcpEnd end;
    ::inet_pton(AF_INET, text, end.address.data());
    end.port = port;
    return end;
}

TcpEnd v6(const char* text, std::uint16_t port) {
    TcpEnd end;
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
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in client_address{};
    socklen_t length = sizeof client_address;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &length), 0);

    const auto owner = qelt_core::system::tcp_socket_owner(v4("127.0.0.1", ntohs(client_address.sin_port)),
                                                           v4("127.0.0.1", ntohs(address.sin_port)));
    EXPECT_EQ(owner, ::geteuid());
    ::close(client);
    ::close(server);
}

}  // namespace
