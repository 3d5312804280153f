/*
 * Answers line-based control requests on a Unix socket whose path comes from the data root. An
 * flock on the agent's lock file comes first, because only its holder may remove a leftover socket
 * file and bind a new one. The accept loop checks each peer's uid, then serves the connection
 * fully, briefly or with a bare refusal, according to counters in a shared IpcLoad. A full
 * connection answers one line before it reads the next: status comes from a prepared line the
 * connections share, and other commands are queued for the main loop.
 */
#include "daemon/ipc.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "daemon/status_reply_line.hpp"
#include "foundation/log.hpp"
#include "foundation/utf8.hpp"

namespace qelt_core::daemon {
namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using ipc::io_error_of;
using ipc::check_socket_path;
using ipc::peer_allowed;
using ipc::socket_peer_credentials;
using ipc::LineReader;

namespace {

constexpr std::string_view kTarget = "qelt_core::daemon::ipc";

// Makes awaited operations return their error code as a value instead of throwing, so the accept
// loop and the writers can choose between retrying and ending.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// These errors concern a single accept attempt, not the listener, so the caller retries at once
// without a pause or a log line.
bool is_transient_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
           ec == asio::error::would_block || ec == asio::error::try_again ||
           ec.value() == EPROTO;
}

// Out of descriptors or memory: the listener is fine, the process is briefly short.
bool is_resource_shortage(const boost::system::error_code& ec) {
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

// Returns the pid text from a lock file, or an empty string when the file is empty, unreadable or
// holds anything but digits after trimming. "4711\n" gives "4711", while "47x" gives nothing.
// pread with offset 0 leaves the file position alone.
std::string read_lock_owner(int fd) {
    char buffer[32] = {};
    const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (got <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
    return text;
}

}  // namespace

// ---- lock -----------------------------------------------------------------------------------

AgentLock::AgentLock(AgentLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// Closes the descriptor held so far, which lets go of its lock, before taking the other's. The
// source is left with -1 so that its destructor does not close the descriptor now owned here.
AgentLock& AgentLock::operator=(AgentLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

// Closing the descriptor releases the flock; the lock file itself stays on disk. A moved-from lock
// holds -1 and closes nothing.
AgentLock::~AgentLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<AgentLock> acquire_agent_lock(const Root& root) {
    const fs::path path = agent_lock_path(root);
    // The open does not truncate, so a start that loses the race can still read the owner's pid.
    // O_CLOEXEC keeps the lock from passing to a program started by exec, and O_NOFOLLOW makes a
    // symlink at this path an error.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(CoreError::io(IoError::last()));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved at once, since the read and the close below may overwrite errno.
        const int err = errno;
        if (err == EWOULDBLOCK) {
            // Read before the descriptor is closed. The owner can be blank, for instance while the
            // other process is between emptying the file and writing its pid; the message then
            // names the lock path instead.
            const std::string owner = read_lock_owner(fd);
            ::close(fd);
            const std::string who = owner.empty() ? fmt::format("lock {} is held", path.string())
                                                  : fmt::format("process {}", owner);
            return fail(CoreError::message(fmt::format(
                "another agent is already running on the data root {} ({}); stop it first", root.string(), who)));
        }
        ::close(fd);
        return fail(CoreError::io_errno(err));
    }
    // Name the owner for the message a second start shows; the lock itself is the flock.
    const std::string pid = fmt::format("{}\n", ::getpid());
    // Emptied first so that a shorter pid leaves no digits of a longer one: "99\n" written over
    // "12345\n" would read "99\n45\n", which read_lock_owner rejects. A failure here is ignored
    // because the pid serves only the message.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return AgentLock(fd, path);
}

// ---- peers ----------------------------------------------------------------------------------


// ---- server ---------------------------------------------------------------------------------

Result<ControlSocketListener> bind_control_socket(const asio::any_io_executor& executor, const Root& root,
                                                  [[maybe_unused]] const AgentLock& lock) {
    // The lock argument is never read; asking for it makes callers acquire it first, which the
    // unlink below depends on.
    const fs::path path = ipc_socket_path(root);
    const std::string& name = path.native();
    // Must come before the memcpy below, which copies the whole name into the fixed-size sun_path
    // without a check of its own.
    if (auto fits = check_socket_path(name); !fits) return fail(fits.error());

    // A socket file left by an earlier run; the agent lock says no live agent owns it.
    ::unlink(path.c_str());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(CoreError::io(IoError::last()));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // Counts the bytes before sun_path, the name and its terminating zero, which the zeroed
    // address already holds. With a 2-byte offset and a 20-byte path that is 2 + 20 + 1 = 23.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    // Takes the error number as an argument, so errno is read before close can change it.
    auto failed = [&](int err) {
        ::close(fd);
        return fail(CoreError::io_errno(err));
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return failed(errno);
    // Owner-only before anyone can connect: the listen comes after.
    if (::chmod(path.c_str(), 0600) != 0) return failed(errno);
    if (::listen(fd, SOMAXCONN) != 0) return failed(errno);

    ControlSocketListener listener{stream_protocol::acceptor(executor)};
    boost::system::error_code ec;
    // On success the acceptor owns the descriptor and closes it; on failure it is still owned here
    // and has to be closed by hand.
    listener.acceptor.assign(stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail(io_error_of(ec));
    }
    return listener;
}

namespace {

// Answers one error line on a connection that is not served and closes it. A fresh socket's
// send buffer takes a line at once, so this never waits on the peer.
void refuse_connection(stream_protocol::socket& socket, std::string_view text) {
    std::string reply;
    ipc::write_ipc_response(ipc::Response::err(std::string(text)), reply);
    reply += '\n';
    boost::system::error_code ignored;
    // With a full send buffer, write_some now returns an error instead of blocking the thread.
    // Errors are dropped because the connection closes either way.
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(reply), ignored);
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// A connection over the cap: one short request gets read; Status is still answered, since it
// costs the agent nothing, and anything else gets the over-cap error.
asio::awaitable<void> ipc_brief_connection_task(stream_protocol::socket socket, std::shared_ptr<StatusReplyLine> status) {
    LineReader reader{socket, kIpcBriefLineLimit, nullptr, kIpcBriefReadLimit};
    std::string line;
    const auto outcome = co_await reader.next(line);
    std::shared_ptr<const std::string> reply;
    if (outcome == LineReader::Outcome::Line) {
        if (line.ends_with('\r')) line.pop_back();
        if (auto request = ipc::parse_ipc_request(line); request && std::holds_alternative<ipc::request::Status>(*request))
            reply = status->current();
    }
    // Reached without a reply after a timeout, a read failure, an over-long or unparsable line, or
    // a request other than Status; they all get the same error.
    if (!reply) {
        auto refusal = std::make_shared<std::string>();
        ipc::write_ipc_response(ipc::Response::err(std::string(kIpcTooManyConnections)), *refusal);
        reply = std::move(refusal);
    }
    static constexpr char kLineEnd = '\n';
    // The buffers only point at their bytes: the shared pointer in reply keeps the status line
    // alive during the write even if a newer one replaces it meanwhile, and kLineEnd is static.
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(*reply), asio::buffer(&kLineEnd, 1)};
    asio::steady_timer limit(socket.get_executor(), kIpcBriefReadLimit);
    // Whichever finishes first cancels the other, so a peer that does not read its reply cannot
    // hold a brief slot indefinitely.
    co_await (asio::async_write(socket, pieces, kAwait) || limit.async_wait(kAwait));
    boost::system::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
}

// Counts a connection task for as long as it runs.
struct Counted {
    // Keeps the IpcLoad alive, since counter refers to a member of it.
    std::shared_ptr<IpcLoad> load;
    std::atomic<std::size_t>& counter;
    Counted(std::shared_ptr<IpcLoad> load_, std::atomic<std::size_t>& counter_) : load(std::move(load_)), counter(counter_) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    // Only the decrement lives here; the accept loop increments before it spawns the task. The two
    // must stay paired, or slots leak or the unsigned counter wraps below zero.
    ~Counted() { counter.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

// Loops until accept fails with an error that is neither transient nor a shortage, and returns
// that error; there is no successful end. Connections run as detached tasks, so a slow one does
// not hold up the next accept.
asio::awaitable<Status> serve_control_socket(ControlSocketListener listener, WatchReceiver<status::StatusSnapshot> status,
                                                std::shared_ptr<LocalCommandChannel> commands) {
    const auto executor = co_await asio::this_coro::executor;
    const uid_t own_uid = ::geteuid();
    auto load = std::make_shared<IpcLoad>();
    auto silent = std::make_shared<SilentConnections>();
    // One reader of the status for the whole socket: connections share it and its prepared line.
    auto status_line = std::make_shared<StatusReplyLine>(std::move(status));
    AcceptTrouble trouble;
    for (;;) {
        auto [ec, socket] = co_await listener.acceptor.async_accept(kAwait);
        if (ec) {
            if (is_transient_accept_error(ec)) continue;
            if (is_resource_shortage(ec)) {
                // Every retry fails alike while the shortage lasts: say so once, then sum up.
                if (auto line = trouble.failed(std::chrono::steady_clock::now())) {
                    if (line->first) {
                        log::warn(kTarget, "control socket cannot accept now; retrying", {log::field("error", ec.message())});
                    } else {
                        log::warn(kTarget, "control socket still cannot accept",
                                  {log::field("error", ec.message()), log::field("failures", line->failures)});
                    }
                }
                // The waiting connection stays queued during a shortage, so accepting again at
                // once would spin. The pause limits this to about five attempts a second.
                asio::steady_timer pause(executor, std::chrono::milliseconds(200));
                co_await pause.async_wait(kAwait);
                continue;
            }
            co_return fail(io_error_of(ec));
        }
        trouble.succeeded();
        // The uid comes from the socket, not from anything the peer sends, and is checked before a
        // byte is read. A peer whose credentials cannot be read is refused as well.
        const auto peer = socket_peer_credentials(socket.native_handle());
        if (!peer || !peer_allowed(peer->uid, own_uid)) {
            log::warn(kTarget, "control socket peer refused",
                      {log::field("uid", peer ? std::to_string(peer->uid) : std::string("unknown")),
                       log::field("pid", peer ? std::to_string(peer->pid) : std::string("unknown"))});
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // A silent connection's slot goes to this one: the old one only held it.
        const bool has_room = load->connections.load(std::memory_order_relaxed) < kIpcMaxConnections ||
                              silent->evict_oldest();
        if (has_room) {
            // Counted here rather than in the task, which may start later: further accepts would
            // otherwise see a stale count and exceed the cap. After an eviction the count can
            // stand above the cap until the evicted task ends.
            load->connections.fetch_add(1, std::memory_order_relaxed);
            // Captures nothing on purpose: the coroutine outlives this lambda object, so captures
            // would dangle, whereas parameters are moved into the coroutine's own frame.
            auto serving = [](stream_protocol::socket socket, std::shared_ptr<StatusReplyLine> status,
                              std::shared_ptr<LocalCommandChannel> commands, std::shared_ptr<IpcLoad> load,
                              std::shared_ptr<SilentConnections> silent) -> asio::awaitable<void> {
                Counted counted(load, load->connections);
                co_await serve_ipc_connection(std::move(socket), std::move(status), std::move(commands), load,
                                              kIpcIdleTimeout, std::move(silent));
            };
            // Each connection on a strand of its own, so that an eviction from the listener
            // reaches its socket in turn with the connection's own work.
            asio::co_spawn(asio::make_strand(executor), serving(std::move(socket), status_line, commands, load, silent),
                           asio::detached);
        } else if (load->brief_connections.load(std::memory_order_relaxed) < kIpcMaxBriefConnections) {
            load->brief_connections.fetch_add(1, std::memory_order_relaxed);
            auto serving = [](stream_protocol::socket socket, std::shared_ptr<StatusReplyLine> status,
                              std::shared_ptr<IpcLoad> load) -> asio::awaitable<void> {
                Counted counted(load, load->brief_connections);
                co_await ipc_brief_connection_task(std::move(socket), std::move(status));
            };
            // No strand is needed here, because brief connections are not entered among the silent
            // ones and no eviction touches their socket.
            asio::co_spawn(executor, serving(std::move(socket), status_line, load), asio::detached);
        } else {
            refuse_connection(socket, kIpcTooManyConnections);
        }
    }
}

// Holds its share of the agent lock in the coroutine frame, so the lock cannot be released while
// the socket is being served. A null lock or a failed bind ends the task with an error before any
// accept.
asio::awaitable<Status> ipc_listener_task(Root root, std::shared_ptr<const AgentLock> lock,
                                             WatchReceiver<status::StatusSnapshot> status,
                                             std::shared_ptr<LocalCommandChannel> commands) {
    if (!lock) co_return fail(CoreError::message("control socket needs the agent lock"));
    auto listener = bind_control_socket(co_await asio::this_coro::executor, root, *lock);
    if (!listener) co_return fail(listener.error());
    Status served = co_await serve_control_socket(std::move(*listener), std::move(status), std::move(commands));
    co_return served;
}

// An ok reply means the command was queued, not that it has been carried out. The error reply
// covers a channel that no longer takes commands, as after the main loop has ended.
asio::awaitable<ipc::Response> forward_ipc_request(LocalCommandChannel& commands, LocalCommand command) {
    const bool queued = co_await queue_local_command(commands, std::move(command));
    if (queued) co_return ipc::Response::ok();
    co_return ipc::Response::err("channel closed");
}

// The line is only a view, so the caller must leave its buffer alone until this completes. An
// unreadable request yields an error reply rather than a failure, which lets the connection go on.
asio::awaitable<IpcAnswer> answer_ipc_line(std::string_view line, StatusReplyLine& status,
                                           LocalCommandChannel& commands) {
    auto request = ipc::parse_ipc_request(line);
    if (!request) co_return ipc::reply_to_unreadable_request(request.error());
    auto command = local_command_for(*request);
    // Status never waits on the main loop: it comes straight from the watch.
    if (!command) co_return status.current();
    ipc::Response response = co_await forward_ipc_request(commands, std::move(*command));
    co_return response;
}

// Serves a single connection with a status line of its own and no list of silent connections. It
// does not touch load->connections, so any counting is up to the caller.
asio::awaitable<void> ipc_connection_task(stream_protocol::socket socket, WatchReceiver<status::StatusSnapshot> status,
                                          std::shared_ptr<LocalCommandChannel> commands, std::shared_ptr<IpcLoad> load,
                                          std::optional<std::chrono::steady_clock::duration> idle) {
    co_await serve_ipc_connection(std::move(socket), std::make_shared<StatusReplyLine>(std::move(status)),
                                  std::move(commands), std::move(load), idle);
}

namespace {

// Keeps a connection in the line of silent ones until it speaks or ends.
class SilentMark {
public:
    SilentMark(std::shared_ptr<SilentConnections> silent, asio::any_io_executor strand, stream_protocol::socket& socket)
        : silent_(std::move(silent)) {
        if (silent_) slot_ = silent_->add(std::move(strand), socket);
    }
    // Runs on every way out of the connection. The mark is a local and the socket a parameter of
    // the same coroutine, so the entry is ended before the socket is destroyed.
    ~SilentMark() {
        if (slot_) silent_->ended(slot_);
    }
    SilentMark(const SilentMark&) = delete;
    SilentMark& operator=(const SilentMark&) = delete;

    // False without a list and once the first line has arrived, so callers need no separate null
    // check.
    bool active() const { return slot_ && !slot_->spoke; }
    bool evicted() const { return slot_ && slot_->evicted; }
    void spoke() {
        if (active()) silent_->spoke(slot_);
    }

private:
    std::shared_ptr<SilentConnections> silent_;
    SilentConnections::Handle slot_;
};

}  // namespace

asio::awaitable<void> serve_ipc_connection(stream_protocol::socket socket, std::shared_ptr<StatusReplyLine> status,
                                           std::shared_ptr<LocalCommandChannel> commands, std::shared_ptr<IpcLoad> load,
                                           std::optional<std::chrono::steady_clock::duration> idle,
                                           std::shared_ptr<SilentConnections> silent) {
    SilentMark mark(std::move(silent), co_await asio::this_coro::executor, socket);
    using Limit = std::optional<std::chrono::steady_clock::duration>;
    // A connection in the silent list gets the first-line limit at first; the ordinary idle limit
    // replaces it once a whole line has come in. Without a list the idle limit holds from the
    // start.
    LineReader reader{socket, kIpcMaxRequestLine, load.get(), mark.active() ? Limit(kIpcFirstLineTimeout) : idle};
    std::string line;
    std::string reply;
    for (;;) {
        if (mark.evicted()) co_return;
        const auto outcome = co_await reader.next(line);
        if (mark.active() && outcome == LineReader::Outcome::Line) {
            mark.spoke();
            reader.idle = idle;
        }
        // The peer has finished sending. Earlier replies are already written, so shutting down the
        // send side tells it that no more will follow.
        if (outcome == LineReader::Outcome::End) {
            boost::system::error_code ignored;
            socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
            co_return;
        }
        if (outcome == LineReader::Outcome::Failed || outcome == LineReader::Outcome::Idle) co_return;
        if (outcome == LineReader::Outcome::OverBudget) {
            refuse_connection(socket, kIpcTooMuchPending);
            co_return;
        }
        // Stands as the reply for TooLong, the one outcome left besides Line; a Line replaces it
        // below.
        IpcAnswer answer = ipc::Response::err("request line too long");
        if (outcome == LineReader::Outcome::Line) {
            if (line.ends_with('\r')) line.pop_back();
            if (!is_valid_utf8(line)) co_return;  // not text: the connection ends, as for a read error
            answer = co_await answer_ipc_line(line, *status, *commands);
        }
        // Points either into the prepared line that answer keeps alive or into reply; neither may
        // change before the write below completes.
        std::string_view text;
        if (const auto* prepared = std::get_if<std::shared_ptr<const std::string>>(&answer)) {
            text = **prepared;
        } else {
            reply.clear();
            reply.reserve(128);
            ipc::write_ipc_response(std::get<ipc::Response>(answer), reply);
            text = reply;
        }
        static constexpr char kLineEnd = '\n';
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(text), asio::buffer(&kLineEnd, 1)};
        // Awaited before the next read, so replies leave in the order of their requests and two
        // writes never overlap on the socket.
        auto [ec, written] = co_await asio::async_write(socket, pieces, kAwait);
        // An over-long line gets its error reply first, then the connection ends instead of
        // looking for another request in the same stream.
        if (ec || outcome == LineReader::Outcome::TooLong) co_return;
    }
}

}  // namespace qelt_core::daemon
