#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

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

// Pending input that all readers of one socket may hold together, past what each may always
// hold (`free_per_reader`, enough for any ordinary line), so that many peers sending endless
// lines cannot take the process's memory.
struct InputBudget {
    const std::size_t shared_limit;
    const std::size_t free_per_reader;
    std::atomic<std::size_t> buffered_bytes{0};

    InputBudget(std::size_t shared_limit_, std::size_t free_per_reader_)
        : shared_limit(shared_limit_), free_per_reader(free_per_reader_) {}

    // Takes `bytes` more for a reader that already holds `held`; false (and nothing taken)
    // when that would pass the shared limit.
    bool reserve(std::size_t held, std::size_t bytes);
    void release(std::size_t bytes);
};

// Reads up to and including the next line feed into `buffer` (which may already hold bytes
// of later lines). Answers the line without its line feed, or none at the end of input
// with nothing pending; `at_end` tells that the peer has closed its side. With a budget, the
// bytes it holds count against the socket's shared budget; with an idle limit, a peer that
// sends nothing for that long ends the read.
struct LineReader {
    boost::asio::local::stream_protocol::socket& socket;
    std::size_t limit;
    std::string buffer;
    bool at_end = false;
    boost::system::error_code error;  // why the last read Failed
    InputBudget* budget = nullptr;
    std::optional<std::chrono::steady_clock::duration> idle;
    std::size_t counted = 0;  // bytes of `buffer` taken from the budget

    enum class Outcome { Line, End, TooLong, Failed, Idle, OverBudget };

    LineReader(boost::asio::local::stream_protocol::socket& socket_, std::size_t limit_,
               InputBudget* budget_ = nullptr,
               std::optional<std::chrono::steady_clock::duration> idle_ = std::nullopt)
        : socket(socket_), limit(limit_), budget(budget_), idle(idle_) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();

    boost::asio::awaitable<Outcome> next(std::string& line);

private:
    std::size_t counted_part(std::size_t held) const;
    void settle();
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(char* chunk,
                                                                                         std::size_t size);
};

}  // namespace qelt_core::ipc
