#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/error.hpp"

// What both ends of the control socket share: the address check and the line framing.
namespace qelt_core::ipc {

// Whether the path fits a Unix socket address: a path starting with NUL names an abstract
// socket and may hold 108 bytes with its NUL ("abstract socket name must be shorter than
// SUN_LEN"); any other path must be shorter than 108 bytes ("path must be shorter than
// SUN_LEN"). Failures are Io.
Status check_socket_path(std::string_view path);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The credentials the kernel recorded for the peer of a connected Unix socket.
Result<PeerCredentials> socket_peer_credentials(int fd);

// Only the agent's own user may talk to it.
bool peer_allowed(uid_t peer_uid, uid_t own_uid);

// The Io error of a socket call.
CoreError io_error_of(const boost::system::error_code& ec);

// Reads up to and including the next line feed into `buffer` (which may already hold bytes
// of later lines). Answers the line without its line feed, or none at the end of input
// with nothing pending; `at_end` tells that the peer has closed its side.
struct LineReader {
    boost::asio::local::stream_protocol::socket& socket;
    std::size_t limit;
    std::string buffer;
    bool at_end = false;
    boost::system::error_code error;  // why the last read Failed

    enum class Outcome { Line, End, TooLong, Failed };

    boost::asio::awaitable<Outcome> next(std::string& line);
};

}  // namespace qelt_core::ipc
