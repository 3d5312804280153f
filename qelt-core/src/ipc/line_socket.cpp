/*
 * Holds the control socket's peer and path checks and its bounded line reading. A LineReader
 * gathers chunks in its buffer until a newline turns up, hands out one line per next() call and
 * keeps the rest for the following one. With a budget attached, a chunk is reserved from an atomic
 * counter before it is stored, and settle() and the destructor give the bytes back. `counted` is
 * this reader's own share of that counter, so it must change in step with it.
 */
#include "ipc/line_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelt_core::ipc {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kSunPathCapacity = sizeof(sockaddr_un::sun_path);  // 108 on Linux
constexpr std::size_t kReadChunk = 8192;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

CoreError io_error_of(const boost::system::error_code& ec) {
    // These categories carry errno values. Asio's end-of-file has a category of its own, so its
    // number would be misread as an errno; the message is kept instead.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return CoreError::io_errno(ec.value());
    return CoreError::io(IoError::other(ec.message()));
}

Result<PeerCredentials> socket_peer_credentials(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // The kernel answers with credentials it recorded at connect() or listen(), not the peer's
    // present ones.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return fail(CoreError::io(IoError::last()));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool peer_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid; }

Status check_socket_path(std::string_view path) {
    // A leading zero byte marks a Linux abstract name, which needs no terminator and may fill all
    // 108 bytes. A file path leaves room for one, so 107 is its longest.
    if (!path.empty() && path.front() == '\0') {
        if (path.size() > kSunPathCapacity)
            return fail(CoreError::io(IoError::other("abstract socket name must be shorter than SUN_LEN")));
        return {};
    }
    if (path.size() >= kSunPathCapacity) return fail(CoreError::io(IoError::other("path must be shorter than SUN_LEN")));
    return {};
}

bool InputBudget::reserve(std::size_t held, std::size_t bytes) {
    // Bytes below the free allowance cost nothing: a small request always gets through.
    const std::size_t after = held + bytes;
    if (after <= free_per_reader) return true;
    // Only growth above the allowance counts. With an allowance of 1000, going from 800 to 1300
    // counts 300, and going from 1300 to 1800 counts the full 500.
    const std::size_t counted = after - std::max(held, free_per_reader);
    std::size_t current = buffered_bytes.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads `current`, so the limit is tested against the newest total; a
        // separate test and add would let two readers pass it together.
        if (current + counted > shared_limit) return false;
    } while (!buffered_bytes.compare_exchange_weak(current, current + counted, std::memory_order_relaxed));
    return true;
}

void InputBudget::release(std::size_t bytes) { buffered_bytes.fetch_sub(bytes, std::memory_order_relaxed); }

LineReader::~LineReader() {
    if (budget) budget->release(counted);
}

asio::awaitable<LineReader::Outcome> LineReader::next(std::string& line) {
    // Bytes before `searched` hold no newline, so a long line that comes in many chunks is not
    // scanned again from its start.
    std::size_t searched = 0;
    for (;;) {
        const auto newline = buffer.find('\n', searched);
        if (newline != std::string::npos) {
            line.assign(buffer, 0, newline);
            buffer.erase(0, newline + 1);
            settle();
            co_return Outcome::Line;
        }
        // At end of stream a last line counts even without its newline; the next call finds the
        // buffer empty and answers End.
        if (at_end) {
            if (buffer.empty()) co_return Outcome::End;
            line = std::move(buffer);
            buffer.clear();
            settle();
            co_return Outcome::Line;
        }
        // Tested before reading, so the buffer may pass `limit` by up to one chunk, and a line
        // completed by that chunk is still delivered.
        if (buffer.size() > limit) co_return Outcome::TooLong;
        searched = buffer.size();
        char chunk[kReadChunk];
        auto [ec, n] = co_await read_some(chunk, sizeof chunk);
        if (ec == asio::error::timed_out) co_return Outcome::Idle;
        if (ec == asio::error::eof) {
            at_end = true;
            continue;
        }
        if (ec) {
            error = ec;
            co_return Outcome::Failed;
        }
        if (budget) {
            const std::size_t after = counted_part(buffer.size() + n);
            if (!budget->reserve(buffer.size(), n)) co_return Outcome::OverBudget;
            // Set only after the reservation succeeds, so refused bytes are never given back.
            counted = after;
        }
        buffer.append(chunk, n);
    }
}

std::size_t LineReader::counted_part(std::size_t held) const {
    return held > budget->free_per_reader ? held - budget->free_per_reader : 0;
}

// Gives back what the buffer no longer holds, and the memory of a line that was long.
void LineReader::settle() {
    if (!budget) return;
    const std::size_t now = counted_part(buffer.size());
    // With an allowance of 1000 and 1300 bytes held, taking out 900 leaves 400, so the 300 counted
    // bytes are released.
    if (now < counted) budget->release(counted - now);
    counted = now;
    if (buffer.capacity() > budget->free_per_reader && buffer.size() < budget->free_per_reader) buffer.shrink_to_fit();
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> LineReader::read_some(char* chunk,
                                                                                       std::size_t size) {
    if (!idle) co_return co_await socket.async_read_some(asio::buffer(chunk, size), kAwait);
    asio::steady_timer timer(socket.get_executor(), *idle);
    // kAwait returns errors as values, so a failed read also finishes the race and cancels the
    // timer. Index 1 means the timer won.
    auto first = co_await (socket.async_read_some(asio::buffer(chunk, size), kAwait) || timer.async_wait(kAwait));
    if (first.index() == 1) co_return std::tuple{boost::system::error_code(asio::error::timed_out), std::size_t{0}};
    co_return std::get<0>(std::move(first));
}

}  // namespace qelt_core::ipc
