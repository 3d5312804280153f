#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/ipc_limits.hpp"
#include "daemon/ipc_slots.hpp"
#include "daemon/local_command.hpp"
#include "daemon/status_reply_line.hpp"
#include "foundation/error.hpp"
#include "foundation/paths.hpp"
#include "foundation/watch.hpp"
#include "ipc/line_socket.hpp"
#include "ipc/messages.hpp"
#include "status/status_record.hpp"

// The local control socket `state/quorvane.sock`: one compact JSON ipc::Request line in, one
// ipc::Response line out, any number per connection.
//
// Use in the daemon's start-up:
//   auto lock = acquire_agent_lock(root);          // right after ensure_store_dirs; a failure
//   if (!lock) return fail(lock.error());          // ends the start-up: another agent runs here
//   auto shared_lock = std::make_shared<const AgentLock>(std::move(*lock));  // keep for life
//   co_spawn(ex, ipc_listener_task(root, shared_lock, handle.status.subscribe(), handle.commands),
//            [](std::exception_ptr, Status s) { log ERROR "control socket failed" with s.error() });
//
// The socket is owner-only (0600, in the 0700 state directory) and answers only peers of the
// same user (SO_PEERCRED); others are disconnected without an answer.
namespace qelt_core::daemon {

inline constexpr std::size_t kIpcMaxRequestLine = 1024 * 1024;

// ---- one agent per data root --------------------------------------------------------------

using qelt_core::agent_lock_path;  // R/state/quorvane.lock

// An exclusive lock (flock) on `state/quorvane.lock`, held as long as the object lives and
// released by the kernel when the process ends. The file holds the owner's process id.
class AgentLock {
public:
    AgentLock(AgentLock&& other) noexcept;
    AgentLock& operator=(AgentLock&& other) noexcept;
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;
    ~AgentLock();

    const std::filesystem::path& path() const { return path_; }

private:
    friend Result<AgentLock> acquire_agent_lock(const Root& root);
    AgentLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// Takes the data root's agent lock without waiting. When another agent holds it the error is
// the Message kind "another agent is already running on the data root {root} (process {pid});
// stop it first" (the process part when the lock file names it); other failures are Io.
Result<AgentLock> acquire_agent_lock(const Root& root);


// ---- server -------------------------------------------------------------------------------

// A listening control socket, bound and owner-only.
struct ControlSocketListener {
    boost::asio::local::stream_protocol::acceptor acceptor;
};

// Removes a stale socket file (safe: the caller holds the agent lock), binds the socket, makes
// it owner-only and listens. Failures are Io.
Result<ControlSocketListener> bind_control_socket(const boost::asio::any_io_executor& executor, const Root& root,
                                                  const AgentLock& lock);

// Accepts connections until an accept error that is not transient; answers that error (it
// never answers success). Each connection of the same user runs in a task of its own on the
// listener's executor, up to kIpcMaxConnections at once; see ipc_limits.hpp for the rest.
boost::asio::awaitable<Status> serve_control_socket(ControlSocketListener listener,
                                                       WatchReceiver<status::StatusSnapshot> status,
                                                       std::shared_ptr<LocalCommandChannel> commands);

// bind_control_socket and serve_control_socket on the calling coroutine's executor; returns
// only with an error (never success) (the start-up logs ERROR "control socket failed"). The lock is kept
// alive for as long as the server runs.
boost::asio::awaitable<Status> ipc_listener_task(Root root, std::shared_ptr<const AgentLock> lock,
                                                    WatchReceiver<status::StatusSnapshot> status,
                                                    std::shared_ptr<LocalCommandChannel> commands);

// Serves one accepted connection until the peer closes or an error occurs. With a load, its
// pending request bytes count against the socket's shared budget (past it the peer gets
// kIpcTooMuchPending and the connection ends); with an idle limit, a peer that sends nothing
// for that long is disconnected.
boost::asio::awaitable<void> ipc_connection_task(boost::asio::local::stream_protocol::socket socket,
                                                 WatchReceiver<status::StatusSnapshot> status,
                                                 std::shared_ptr<LocalCommandChannel> commands,
                                                 std::shared_ptr<IpcLoad> load = nullptr,
                                                 std::optional<std::chrono::steady_clock::duration> idle = std::nullopt);

// ipc_connection_task with a Status line shared with the other connections of its socket. With
// a silent slot, the connection counts as silent until its first line (which must come within
// kIpcFirstLineTimeout) and gives its slot up when evicted meanwhile.
boost::asio::awaitable<void> serve_ipc_connection(boost::asio::local::stream_protocol::socket socket,
                                                  std::shared_ptr<StatusReplyLine> status,
                                                  std::shared_ptr<LocalCommandChannel> commands,
                                                  std::shared_ptr<IpcLoad> load,
                                                  std::optional<std::chrono::steady_clock::duration> idle,
                                                  std::shared_ptr<SilentConnections> silent = nullptr);

// One reply to write: the prepared Status line, or an answer still to be written.
using IpcAnswer = std::variant<std::shared_ptr<const std::string>, ipc::Response>;

// The answer to one request line (without its line end): Status from the watch, every other
// request queued as its LocalCommand (Ok, or Err "channel closed"), an unreadable line Err
// with the reader's text and position.
boost::asio::awaitable<IpcAnswer> answer_ipc_line(std::string_view line, StatusReplyLine& status,
                                                  LocalCommandChannel& commands);

// Queues the command: Ok when queued, Err "channel closed" when the main loop is gone.
boost::asio::awaitable<ipc::Response> forward_ipc_request(LocalCommandChannel& commands, LocalCommand command);

}  // namespace qelt_core::daemon
