/*
 * Supplies the parts of a scripted control plane that tests use to inspect requests, hand out a
 * registration reply and obtain a dead URL. The first reads from the underlying HTTP server, while
 * the other two are free functions needing no server.
 */
#include "support/fake_control_plane.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qelt_test {

std::vector<RecordedRequest> FakeControlPlane::requests() const {
    auto recorded = server_.requests();
    for (auto& request : recorded) {
        // "/api/v1/devices/enroll" becomes "/devices/enroll", matching the path given to on().
        if (request.path.starts_with(kApiPrefix)) request.path.erase(0, kApiPrefix.size());
    }
    return recorded;
}

std::string registration_reply_json(std::string_view device_id, std::string_view api_key,
                                    std::string_view extra_members) {
    // Doubled braces come out as single ones, so the identity placeholders stay unexpanded in the
    // reply. extra_members is inserted as raw JSON and needs no leading comma.
    return fmt::format(
        R"({{"device_id":"{}","api_key":"{}"{}{},"config":{{"schema_version":3,)"
        R"("transport":{{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7447"],"username":"${{identity.device_id}}","password":"bus-pass"}},)"
        R"("routes":{{"inbox":"fleet/${{identity.device_id}}/inbox"}}}}}})",
        device_id, api_key, extra_members.empty() ? "" : ",", extra_members);
}

std::string refused_url(std::string_view path) {
    // Bind a port and close it again without listening: nothing answers there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() then reads back.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned port = ntohs(address.sin_port);
    ::close(fd);
    return fmt::format("http://127.0.0.1:{}{}", port, path);
}

}  // namespace qelt_test
