#include "ipc/line_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelt_core::ipc {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kSunPathCapacity = sizeof(sockaddr_un::sun_path);  // 108 on Linux
constexpr std::size_t kReadChunk = 8192;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

CoreError io_error_of(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return CoreError::io_errno(ec.value());
    return CoreError::io(IoError::other(ec.message()));
}

Result<PeerCredentials> socket_peer_credentials(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return fail(CoreError::io(IoError::last()));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool peer_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid; }

Status check_socket_path(std::string_view path) {
    if (!path.empty() && path.front() == '\0') {
        if (path.size() > kSunPathCapacity)
            return fail(CoreError::io(IoError::other("abstract socket name must be shorter than SUN_LEN")));
        return {};
    }
    if (path.size() >= kSunPathCapacity) return fail(CoreError::io(IoError::other("path must be shorter than SUN_LEN")));
    return {};
}

asio::awaitable<LineReader::Outcome> LineReader::next(std::string& line) {
    std::size_t searched = 0;
    for (;;) {
        const auto newline = buffer.find('\n', searched);
        if (newline != std::string::npos) {
            line.assign(buffer, 0, newline);
            buffer.erase(0, newline + 1);
            co_return Outcome::Line;
        }
        if (at_end) {
            if (buffer.empty()) co_return Outcome::End;
            line = std::move(buffer);
            buffer.clear();
            co_return Outcome::Line;
        }
        if (buffer.size() > limit) co_return Outcome::TooLong;
        searched = buffer.size();
        char chunk[kReadChunk];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
        if (ec == asio::error::eof) {
            at_end = true;
            continue;
        }
        if (ec) {
            error = ec;
            co_return Outcome::Failed;
        }
        buffer.append(chunk, n);
    }
}

}  // namespace qelt_core::ipc
