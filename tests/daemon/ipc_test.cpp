/*
 * Tests the agent's control socket from both ends: the listener with its lock and limits, and the
 * client that talks to it. Most tests run a real listener on a background thread over a temporary
 * data root, then speak to it either through the product's client or through a raw blocking socket
 * that shows the exact bytes. Status requests are answered from a watched snapshot, while other
 * requests become commands in a bounded channel that the tests read directly. The lock must be
 * taken before the socket is bound. The remaining tests check the helper types alone, with made-up
 * times and sizes.
 */
#include <csignal>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/ipc.hpp"
#include "foundation/paths.hpp"
#include "ipc/client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace qelt_core;
using namespace qelt_core::daemon;
using namespace qelt_core::ipc;
using namespace qelt_core::status;
using namespace std::chrono_literals;
using qelt_test::TempDir;
using stream_protocol = boost::asio::local::stream_protocol;

namespace {

// Tests compare whole replies with this snapshot and search for "bench-7" to recognise a status
// answer, so changing a value here changes what they expect.
StatusSnapshot sample_snapshot() {
    StatusSnapshot s;
    s.version = "2.0.0";
    s.phase = AgentPhase::NeedsSetup;
    s.hostname = "bench-7";
    s.models.push_back(ModelView{.pipeline_id = "p1", .model_name = "tiny.gguf", .installed = true});
    return s;
}

// A blocking client for the wire-level tests: whole lines in, whole lines out.
class RawClient {
public:
    // The result of connect is kept for the test to check. On a local stream socket connect
    // succeeds once the connection is in the listener's queue, so connected() does not mean that
    // the agent has accepted it.
    explicit RawClient(const fs::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte short, so the path always ends in
        // a zero byte.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program. A failed ASSERT leaves only this function, and the calling test
    // goes on.
    void send(std::string_view bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Closes one direction only: the agent sees the end of input, while its replies can still be
    // read here.
    void close_writing() { ::shutdown(fd_, SHUT_WR); }
    // Sends what the agent takes; false when it closed the connection before taking it all.
    bool send_until_closed(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // The next line without its line feed; none when nothing complete arrives in time or the
    // agent closed the connection.
    std::optional<std::string> line(std::chrono::milliseconds wait = 3000ms) {
        // One deadline covers the whole line, however many reads it takes, so a slow trickle of
        // bytes cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // Bytes after the line feed stay in pending_ for the next call. If one read brings two
            // replies, the first call returns the first and the second call returns the other
            // without touching the socket.
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string out = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // Running out of time leaves closed_ false, which lets a test tell a silent agent from
            // one that hung up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            // Zero is an orderly end and a negative value an error such as a reset; both count as
            // closed. An unfinished line before the end is not returned.
            if (got <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string pending_;
};

// Whether a socket bound at `path` listens, from the kernel's table of local sockets (flag
// 00010000 marks a listening one).
bool is_listening(const fs::path& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        // The space before the path makes the whole last column match, so a longer path that
        // merely ends the same way is skipped.
        if (!line.ends_with(" " + path.string())) continue;
        std::istringstream fields(line);
        std::string slot, references, protocol, flags;
        fields >> slot >> references >> protocol >> flags;
        // An entry with other flags does not end the search, because accepted connections appear
        // in the table under the listener's path too.
        if (flags == "00010000") return true;
    }
    return false;
}

// Runs the listener on its own thread while the test body stays on the main one. The test changes
// the status and drains the command channel directly, playing the part of the rest of the agent.
struct ControlSocket : testing::Test {
    TempDir dir;
    fs::path root = dir.path() / "root";
    asio::io_context io;
    // Keeps io.run() from returning when nothing is pending, so client requests can still be
    // spawned even if the listener has ended.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread runner;
    WatchSender<StatusSnapshot> status{sample_snapshot()};
    std::shared_ptr<LocalCommandChannel> commands = make_local_command_channel(io.get_executor());
    std::shared_ptr<const AgentLock> lock;
    // Holds the listener's final result. A future made by use_future does not block when
    // destroyed, so it may be dropped while the listener was still waiting.
    std::future<Status> server;

    void SetUp() override {
        // The directories come first: without the state directory the lock cannot be taken.
        ASSERT_TRUE(ensure_store_dirs(root));
        auto taken = acquire_agent_lock(root);
        ASSERT_TRUE(taken) << taken.error().text();
        lock = std::make_shared<const AgentLock>(std::move(*taken));
        // Spawning only queues the listener; it begins to run when the thread below enters
        // io.run().
        server = asio::co_spawn(io, ipc_listener_task(root, lock, status.subscribe(), commands), asio::use_future);
        runner = std::thread([this] { io.run(); });
        // The file appears at the bind, a moment before the listen: wait for the listen itself,
        // without a connection of our own that the connection-cap tests would count.
        ASSERT_TRUE(qelt_test::wait_until([&] { return is_listening(ipc_socket_path(root)); }))
            << "the control socket never listened";
    }
    void TearDown() override {
        work.reset();
        // The listener has no end of its own here, so the loop is stopped under it. The join must
        // follow before the members are destroyed, since the thread uses io.
        io.stop();
        runner.join();
    }

    // Client and listener share the one io thread, and the calling thread blocks in get()
    // meanwhile. Calling this from a handler on io would block the very thread that has to produce
    // the answer.
    Result<Response> request(Request r) {
        return asio::co_spawn(io, ipc_client_request(root, std::move(r)), asio::use_future).get();
    }

    // Takes out what is in the channel now and does not wait. That is enough after an "Ok" reply,
    // which is sent only once the command is queued.
    std::vector<LocalCommand> queued() {
        std::vector<LocalCommand> out;
        while (commands->try_receive([&](boost::system::error_code, LocalCommand c) { out.push_back(std::move(c)); })) {
        }
        return out;
    }

    // The reply as the wire carries it but without the line feed, so it can be compared directly
    // with what RawClient::line() returns.
    static std::string compact(const Response& r) {
        std::string out;
        write_ipc_response(r, out);
        return out;
    }
    // Parses the same bad line locally to get the expected error text, so the tests need not spell
    // out the parser's wording.
    static std::string unreadable_reply(std::string_view line) {
        auto parsed = parse_ipc_request(line);
        EXPECT_FALSE(parsed);
        return compact(reply_to_unreadable_request(parsed.error()));
    }
};

}  // namespace

TEST_F(ControlSocket, StatusComesFromTheWatchAsOneLine) {
    RawClient client(ipc_socket_path(root));
    ASSERT_TRUE(client.connected());
    client.send("\"Status\"\n");
    const auto reply = client.line();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, compact(Response::status(sample_snapshot())));
    // Pins the wire format itself: the comparison above uses the same writer on both sides and
    // would not notice a change in it.
    EXPECT_TRUE(reply->starts_with("{\"Status\":{\"version\":\"2.0.0\""));

    auto changed = sample_snapshot();
    changed.phase = AgentPhase::Serving;
    status.send(changed);
    // The new snapshot is sent before the request, so the answer must carry it. This pass also
    // goes through the client's parser and compares every field that equality covers.
    auto round_trip = request(request::Status{});
    ASSERT_TRUE(round_trip) << round_trip.error().text();
    ASSERT_TRUE(round_trip->snapshot());
    EXPECT_EQ(*round_trip->snapshot(), changed);
}

TEST_F(ControlSocket, ClosedConnectionsLeaveNoStatusReaderBehind) {
    // The listener may hold a reader of its own, so the count is compared with this starting value
    // and not with zero.
    const auto before = status.registered_readers();
    for (int i = 0; i < 300; ++i) {
        RawClient client(ipc_socket_path(root));
        ASSERT_TRUE(client.connected());
        client.send("\"Status\"\n");
        ASSERT_TRUE(client.line());
    }
    // Each connection's task ends a moment after its client hangs up.
    for (int i = 0; i < 2000 && status.registered_readers() > before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(status.registered_readers(), before);
}

// An "Ok" means queued, not carried out: nothing takes the commands from the channel until
// queued() does so below.
TEST_F(ControlSocket, CommandsAreAnsweredOkWhenQueued) {
    auto reply = request(request::Reload{});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(reply->is_ok());
    reply = request(request::SetServing{"p1", true});
    ASSERT_TRUE(reply && reply->is_ok());
    reply = request(request::RemoveModel{"p2"});
    ASSERT_TRUE(reply && reply->is_ok());
    for (Request r : {Request(request::UpdateNow{}), Request(request::UpdateApply{}), Request(request::Shutdown{})})
        ASSERT_TRUE(request(r)->is_ok());

    const auto got = queued();
    // Reload, SetServing and RemoveModel plus the three from the loop make six, and they must come
    // out in the order sent.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], LocalCommand(local::Reload{}));
    EXPECT_EQ(got[1], LocalCommand(local::SetServing{"p1", true}));
    EXPECT_EQ(got[2], LocalCommand(local::RemoveModel{"p2"}));
    EXPECT_EQ(got[3], LocalCommand(local::UpdateNow{}));
    EXPECT_EQ(got[4], LocalCommand(local::UpdateApply{}));
    EXPECT_EQ(got[5], LocalCommand(local::Shutdown{}));
}

TEST_F(ControlSocket, SeveralRequestsOnOneConnectionAreAnsweredInOrder) {
    RawClient client(ipc_socket_path(root));
    // Three requests in one write, so the agent has to split them itself. The first ends in a
    // carriage return and line feed, which must be accepted like a bare line feed.
    client.send("\"Reload\"\r\n\"Status\"\n{\"SetServing\":{\"pipeline_id\":\"p9\",\"serve\":false}}\n");
    EXPECT_EQ(client.line(), "\"Ok\"");
    EXPECT_EQ(client.line(), compact(Response::status(sample_snapshot())));
    EXPECT_EQ(client.line(), "\"Ok\"");
    // Status is answered from the watch and never enters the channel, so three requests leave two
    // commands.
    EXPECT_EQ(queued().size(), 2u);
}

TEST_F(ControlSocket, UnreadableLinesGetTheReadersErrorAndTheConnectionStaysUsable) {
    RawClient client(ipc_socket_path(root));
    // In order: an unknown request name, an empty line, text that is not JSON, an object cut
    // short, and a request lacking a field.
    const std::string lines[] = {"\"Explode\"", "", "hello", "{\"Reload\":1", "{\"SetServing\":{\"pipeline_id\":\"p\"}}"};
    for (const auto& line : lines) {
        client.send(line + "\n");
        const auto reply = client.line();
        ASSERT_TRUE(reply) << line;
        EXPECT_EQ(*reply, unreadable_reply(line)) << line;
        EXPECT_TRUE(reply->starts_with("{\"Err\":\"")) << *reply;
        EXPECT_NE(reply->find(" at line 1 column "), std::string::npos) << *reply;
    }
    EXPECT_NE(unreadable_reply("\"Explode\"").find("Explode"), std::string::npos);
    EXPECT_NE(unreadable_reply("").find("at line 1 column 0"), std::string::npos);
    client.send("\"Status\"\n");
    EXPECT_TRUE(client.line());
    // A line that cannot be read must leave no command behind.
    EXPECT_TRUE(queued().empty());
}

TEST_F(ControlSocket, FinalLineWithoutLineFeedIsStillAnsweredThenTheAgentCloses) {
    RawClient client(ipc_socket_path(root));
    client.send("\"Reload\"");
    client.close_writing();
    EXPECT_EQ(client.line(), "\"Ok\"");
    // No second line comes, and closed() then shows that the wait ended because the agent hung up
    // and not because time ran out.
    EXPECT_FALSE(client.line());
    EXPECT_TRUE(client.closed());
}

TEST_F(ControlSocket, ClosedCommandChannelAnswersChannelClosedWhileStatusStillWorks) {
    commands->close();
    auto reply = request(request::Shutdown{});
    // The exchange itself succeeds and the failure travels inside the reply, so the outer result
    // is good and error_text() holds the reason.
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->error_text());
    EXPECT_EQ(*reply->error_text(), "channel closed");
    reply = request(request::Status{});
    ASSERT_TRUE(reply && reply->snapshot());
}

TEST_F(ControlSocket, FullCommandChannelMakesTheConnectionWaitForRoom) {
    // Fills the channel to its last place without the socket, so the next request is the first
    // that finds no room.
    for (std::size_t i = 0; i < kLocalCommandCapacity; ++i)
        ASSERT_TRUE(commands->try_send(boost::system::error_code{}, LocalCommand(local::UpdateNow{})));
    RawClient client(ipc_socket_path(root));
    client.send("\"Reload\"\n");
    EXPECT_FALSE(client.line(100ms));  // queued only when there is room
    // Taking one command out frees one place. The waiting Reload then goes in and its delayed
    // answer arrives on the same connection, with nothing sent again.
    ASSERT_TRUE(commands->try_receive([](boost::system::error_code, LocalCommand) {}));
    EXPECT_EQ(client.line(), "\"Ok\"");
}

TEST_F(ControlSocket, SocketIsOwnerOnlyAndASecondAgentIsRefusedByTheLock) {
    struct stat st {};
    ASSERT_EQ(::stat(ipc_socket_path(root).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(state_dir(root).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The lock refuses a second holder even inside one process, which is why the message names
    // this test's own process id.
    auto second = acquire_agent_lock(root);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::Message);
    EXPECT_EQ(second.error().text(), "another agent is already running on the data root " + root.string() +
                                         " (process " + std::to_string(::getpid()) + "); stop it first");
    // The first agent's socket was not touched by the refused start.
    EXPECT_TRUE(request(request::Status{}));
}

TEST(AgentLockTest, IsReleasedWithItsOwner) {
    TempDir dir;
    ASSERT_TRUE(ensure_store_dirs(dir.path()));
    {
        auto first = acquire_agent_lock(dir.path());
        ASSERT_TRUE(first);
        EXPECT_FALSE(acquire_agent_lock(dir.path()));
        // The moved-from object lives on until the end of the block. The lock must stay held by
        // the new owner and be released when the block ends, as the check after it shows.
        AgentLock moved = std::move(*first);
        EXPECT_FALSE(acquire_agent_lock(dir.path()));
    }
    EXPECT_TRUE(acquire_agent_lock(dir.path()));
    // Without a state directory the lock cannot be taken: an io error.
    auto missing = acquire_agent_lock(dir.path() / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(ControlSocketBind, StaleSocketFileIsReplaced) {
    TempDir dir;
    ASSERT_TRUE(ensure_store_dirs(dir.path()));
    { std::ofstream(ipc_socket_path(dir.path())) << "left over"; }
    auto lock = acquire_agent_lock(dir.path());
    ASSERT_TRUE(lock);
    asio::io_context io;
    // Binding a local socket fails when its path already exists, even as a plain file, so the
    // leftover must be removed first. The lock passed in shows that no other agent is using that
    // path.
    auto listener = bind_control_socket(io.get_executor(), dir.path(), *lock);
    ASSERT_TRUE(listener) << listener.error().text();
    struct stat st {};
    ASSERT_EQ(::stat(ipc_socket_path(dir.path()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(ControlSocketBind, PathOfSunLenCanNeitherBeServedNorReached) {
    TempDir dir;
    // R/state/quorvane.sock is exactly 108 bytes long.
    const std::string tail = "/state/quorvane.sock";
    std::string root = dir.path().string() + "/";
    // Pads the root so that the full path hits the limit exactly. With a prefix of 20 bytes and
    // the 20 bytes of the tail, 68 letters are added: 20 + 68 + 20 = 108.
    root += std::string(108 - root.size() - tail.size(), 'r');
    ASSERT_EQ(ipc_socket_path(root).native().size(), 108u);
    ASSERT_TRUE(ensure_store_dirs(root));
    auto lock = acquire_agent_lock(root);
    ASSERT_TRUE(lock);
    asio::io_context io;
    auto listener = bind_control_socket(io.get_executor(), root, *lock);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().text(), "io: path must be shorter than SUN_LEN");
    // The client must apply the same length rule and give the same text, not try to connect to a
    // shortened path.
    auto reply = asio::co_spawn(io, ipc_client_request(root, request::Status{}), asio::use_future);
    io.run();
    auto got = reply.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "io: path must be shorter than SUN_LEN");
}

TEST(ControlSocketAddress, LengthRules) {
    // The address field has 108 bytes and a file path needs one for its closing zero, so 107 is
    // the longest that fits.
    EXPECT_TRUE(check_socket_path(std::string(107, 'a')));
    EXPECT_EQ(check_socket_path(std::string(108, 'a')).error().text(), "io: path must be shorter than SUN_LEN");
    // An abstract name starts with a zero byte and needs none at the end. The leading byte plus
    // 107 letters fills all 108 bytes and passes; one more letter makes 109 and fails.
    std::string abstract(1, '\0');
    abstract += std::string(107, 'a');
    EXPECT_TRUE(check_socket_path(abstract));
    abstract += 'a';
    EXPECT_EQ(check_socket_path(abstract).error().text(), "io: abstract socket name must be shorter than SUN_LEN");
}

TEST(ControlSocketClient, NoAgentIsAnIoErrorAtOnce) {
    TempDir dir;
    ASSERT_TRUE(ensure_store_dirs(dir.path()));
    asio::io_context io;
    auto reply = asio::co_spawn(io, ipc_client_request(dir.path(), request::Status{}), asio::use_future);
    // No other thread serves io here. run() carries the client to its end on this thread and
    // returns when no work is left, so get() below finds the result ready.
    io.run();
    auto got = reply.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Io);
    // The directory exists but nothing was ever bound in it, so the connect fails with the
    // system's own "not found" error, passed on as an io error.
    EXPECT_EQ(got.error().text(), "io: No such file or directory (os error 2)");
}

TEST(ControlSocketClient, AgentClosingWithoutAReplyIsAJsonError) {
    TempDir dir;
    ASSERT_TRUE(ensure_store_dirs(dir.path()));
    // A listener that accepts, reads the request and closes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, ipc_socket_path(dir.path()).c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // The request is read before closing because closing a local socket with unread bytes gives
    // the peer a reset instead of a plain end of stream, which would be a different error from the
    // one tested.
    std::thread agent([fd] {
        const int c = ::accept(fd, nullptr, nullptr);
        char buffer[64];
        [[maybe_unused]] auto n = ::read(c, buffer, sizeof buffer);
        ::close(c);
    });
    asio::io_context io;
    auto reply = asio::co_spawn(io, ipc_client_request(dir.path(), request::Reload{}), asio::use_future);
    io.run();
    agent.join();
    ::close(fd);
    auto got = reply.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Json);
    // The missing reply is parsed as empty text, hence a JSON error at column 0 and not an io
    // error.
    EXPECT_NE(got.error().text().find("line 1 column 0"), std::string::npos) << got.error().text();
}

TEST(PeerCredentialsTest, SameUserOnly) {
    EXPECT_TRUE(peer_allowed(1000, 1000));
    EXPECT_FALSE(peer_allowed(1001, 1000));
    // The first argument is the peer's user and the second the agent's own. Only equality passes,
    // so an agent run by root refuses ordinary users just the same.
    EXPECT_FALSE(peer_allowed(0, 1000));  // not even root: the socket is the user's own
    EXPECT_FALSE(peer_allowed(1000, 0));

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends of a socket pair carry the credentials of the process that made it, so the
    // expected user and process are this test's own.
    auto cred = socket_peer_credentials(pair[0]);
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->uid, ::geteuid());
    EXPECT_EQ(cred->pid, ::getpid());
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(socket_peer_credentials(-1));
}

// A peer of another user reaches the socket only when the directories around it were opened
// up; even then it gets no answer.
TEST_F(ControlSocket, PeerOfAnotherUserIsDisconnectedWithoutAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Opens the directories and the socket file to everyone, so that file permissions cannot stop
    // the child and only the agent's check of its peer is left to refuse it.
    for (const auto& p : {dir.path(), root, state_dir(root)}) fs::permissions(p, fs::perms(0755));
    fs::permissions(ipc_socket_path(root), fs::perms(0666));
    // Built before the fork: the child of a program with several threads must not allocate, since
    // another thread may have held the allocator's lock at that moment.
    const std::string path = ipc_socket_path(root).string();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is changed before the user, because after giving up root the process could no
    // longer change its group.
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        const char request[] = "\"Status\"\n";
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) ::_exit(0);  // already closed: refused
        char buffer[16];
        // An end of stream or an error both count as refused. Only received bytes give exit code
        // 12, so the test fails if the agent sends even an error text.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::_exit(got > 0 ? 12 : 0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "10: could not switch user, 11: no connection, 12: got an answer";
    // The agent's own user is still served.
    EXPECT_TRUE(request(request::Status{}));
}

// Someone else's socket in the agent's place (a state folder others could write): the client
// asks its peer who it is before it sends anything or believes any answer.
TEST(ControlSocketClient, ASocketAnsweredByAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    ASSERT_TRUE(ensure_store_dirs(dir.path()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, ipc_socket_path(dir.path()).c_str(), sizeof address.sun_path - 1);
    // Bound by root before the fork, because the other user may not create a file in the owner's
    // state directory.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The child writes one byte here once it listens. The parent waits for it, so the client
    // cannot connect too early and fail for the wrong reason.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The kernel records the listener's credentials at listen(): listen as the other user,
        // then answer every request with a status of its own.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(10);
        [[maybe_unused]] auto w = ::write(ready[1], "x", 1);
        // The child serves until the parent kills it, so it would also answer a client that tried
        // more than once.
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) ::_exit(0);
            char buffer[256];
            [[maybe_unused]] auto n = ::read(c, buffer, sizeof buffer);
            const char reply[] = R"({"Status":{"version":"2.0.0","phase":"Idle","device_id":"pwned"}})" "\n";
            [[maybe_unused]] auto m = ::write(c, reply, sizeof reply - 1);
            ::close(c);
        }
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    asio::io_context io;
    // The client runs in the parent as root, while the listener's recorded user is 65534, the
    // number the refusal must name.
    auto reply = asio::co_spawn(io, ipc_client_request(dir.path(), request::Status{}), asio::use_future);
    io.run();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(fd);
    ::close(ready[0]);
    ::close(ready[1]);
    auto got = reply.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the control socket " + ipc_socket_path(dir.path()).string() +
                                      " is answered by another user (uid 65534), not by this user's agent; refusing it");
}

TEST(ControlSocketLimits, AcceptTroubleLogsTheFirstFailureThenOneSummaryAMinute) {
    AcceptTrouble trouble;
    // Times are passed in, so two and a half minutes of failures are tested without waiting.
    const auto t0 = AcceptTrouble::Clock::time_point{} + std::chrono::hours(1);
    auto first = trouble.failed(t0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->first);
    std::size_t lines = 0;
    std::optional<AcceptTrouble::Line> summary;
    // Five retries a second for two minutes and a half.
    for (int i = 1; i <= 750; ++i) {
        if (auto line = trouble.failed(t0 + i * 200ms)) {
            ++lines;
            if (!summary) summary = line;
        }
    }
    // Summaries fall due at 60 and 120 seconds, the 300th and 600th retry. The loop ends at 750
    // times 200 ms, 150 seconds, before a third.
    EXPECT_EQ(lines, 2u);
    ASSERT_TRUE(summary);
    EXPECT_FALSE(summary->first);
    EXPECT_EQ(summary->failures, 300u);  // the retries of the first minute
    // A success ends the episode; the next failure is a first one again.
    trouble.succeeded();
    // This is 80 seconds after the last summary, so a line would be due in any case. Only the flag
    // `first` shows that the success began a new episode.
    EXPECT_TRUE(trouble.failed(t0 + 200s)->first);
}

TEST(ControlSocketLimits, TheSharedBudgetSparesEachConnectionsFirstBytes) {
    // reserve() takes the bytes a connection already holds and the bytes it wants to add. Only the
    // part beyond the free allowance is charged to the shared total.
    IpcLoad load;
    EXPECT_TRUE(load.reserve(0, kIpcFreeBytesPerConnection));
    EXPECT_EQ(load.buffered_bytes.load(), 0u);
    // Ten bytes still fit in the free allowance, so 90 of the 100 are charged.
    EXPECT_TRUE(load.reserve(kIpcFreeBytesPerConnection - 10, 100));
    EXPECT_EQ(load.buffered_bytes.load(), 90u);
    // With the allowance used up the whole amount would be charged on top of the 90, which exceeds
    // the maximum. A refusal must leave the total as it was.
    EXPECT_FALSE(load.reserve(kIpcFreeBytesPerConnection, kIpcMaxBufferedBytes));
    EXPECT_EQ(load.buffered_bytes.load(), 90u);
    // However full the budget, a small request still fits.
    EXPECT_TRUE(load.reserve(kIpcFreeBytesPerConnection, kIpcMaxBufferedBytes - 90));
    EXPECT_FALSE(load.reserve(kIpcFreeBytesPerConnection, 1));
    EXPECT_TRUE(load.reserve(0, 64));
    load.release(kIpcMaxBufferedBytes);
    EXPECT_EQ(load.buffered_bytes.load(), 0u);
}

TEST_F(ControlSocket, ConnectionsOverTheCapAreRefusedButStatusIsStillAnswered) {
    std::vector<std::unique_ptr<RawClient>> held;
    for (std::size_t i = 0; i < kIpcMaxConnections; ++i) {
        held.push_back(std::make_unique<RawClient>(ipc_socket_path(root)));
        ASSERT_TRUE(held.back()->connected());
    }
    // Each held connection is served: ask each one, so all are counted before going on.
    for (auto& client : held) {
        client->send("\"Status\"\n");
        ASSERT_TRUE(client->line()) << "a connection under the cap was not served";
    }
    // All full places are taken, yet a connection that asks for the status is answered.
    RawClient status_asker(ipc_socket_path(root));
    status_asker.send("\"Status\"\n");
    auto answered = status_asker.line();
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->find("bench-7"), std::string::npos) << *answered;

    // The same situation with a command: the client is told why, the connection is closed, and the
    // command must not reach the channel.
    RawClient other(ipc_socket_path(root));
    other.send("\"Reload\"\n");
    auto refused = other.line();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, compact(Response::err(std::string(kIpcTooManyConnections))));
    EXPECT_FALSE(other.line(1000ms));
    EXPECT_TRUE(other.closed());
    EXPECT_TRUE(queued().empty());

    // A freed place is taken again.
    held.pop_back();
    // The agent notices the hang-up a moment later, so early attempts may still be refused. The
    // first "Ok" ends the test; after 100 attempts it counts as failed.
    for (int attempt = 0; attempt < 100; ++attempt) {
        RawClient next(ipc_socket_path(root));
        next.send("\"Reload\"\n");
        if (next.line() == compact(Response::ok())) return;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the freed place was never served";
}

TEST_F(ControlSocket, SilentConnectionsGiveTheirSlotsUpOldestFirstSoStatusIsAlwaysAnswered) {
    // More silent connections than every slot, full and brief, together: a script that opens
    // connections and never writes.
    std::vector<std::unique_ptr<RawClient>> silent;
    // Forty more than all places together, so some silent connections must give way before anyone
    // else can be served.
    for (std::size_t i = 0; i < kIpcMaxConnections + kIpcMaxBriefConnections + 40; ++i) {
        silent.push_back(std::make_unique<RawClient>(ipc_socket_path(root)));
        ASSERT_TRUE(silent.back()->connected());
    }
    // Each round opens a new connection and closes it at the end, so the status must be reachable
    // time after time and not just through one lucky place.
    for (int round = 0; round < 20; ++round) {
        RawClient status_asker(ipc_socket_path(root));
        status_asker.send("\"Status\"\n");
        auto answered = status_asker.line();
        ASSERT_TRUE(answered) << "round " << round;
        EXPECT_NE(answered->find("bench-7"), std::string::npos) << *answered;
    }
    // Not only Status: a request that needs a full slot gets one too.
    RawClient reloader(ipc_socket_path(root));
    reloader.send("\"Reload\"\n");
    EXPECT_EQ(reloader.line(), compact(Response::ok()));
    // The oldest silent connection was cut, without a word.
    EXPECT_FALSE(silent.front()->line());
    // Together with the missing line this shows that the connection was ended without an error
    // text, not merely left waiting.
    EXPECT_TRUE(silent.front()->closed());
}

TEST_F(ControlSocket, PendingBytesOfAllConnectionsAreBoundedAndStatusStaysAnswered) {
    const std::string megabyte(1 << 20, 'x');
    std::vector<std::unique_ptr<RawClient>> pushers;
    std::size_t refused = 0;
    for (int i = 0; i < 16; ++i) {
        pushers.push_back(std::make_unique<RawClient>(ipc_socket_path(root)));
        // May block until the agent has read enough or closed the connection. The result is
        // ignored, since being cut off partway is expected for many of these.
        pushers.back()->send_until_closed(megabyte);  // no line feed: held by the agent
    }
    for (auto& pusher : pushers) {
        // A pusher whose bytes are being held gets no answer and uses up the two seconds; a
        // refused one finds the error line. All connections stay open meanwhile, so what they hold
        // keeps counting.
        if (auto line = pusher->line(2000ms); line && *line == compact(Response::err(std::string(kIpcTooMuchPending))))
            ++refused;
    }
    // 8 MiB shared: half of the sixteen cannot all be held.
    EXPECT_GE(refused, 8u);
    RawClient status_asker(ipc_socket_path(root));
    status_asker.send("\"Status\"\n");
    auto answered = status_asker.line();
    // With the shared budget under pressure a short request must still get through on its
    // connection's own free allowance.
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->find("bench-7"), std::string::npos);
}

TEST(ControlSocketLimits, AnIdleConnectionIsClosed) {
    asio::io_context io;
    stream_protocol::socket agent_side(io), client_side(io);
    // A ready connected pair stands in for listener and client, so the connection task can be
    // given an idle limit of 100 ms directly.
    asio::local::connect_pair(agent_side, client_side);
    WatchSender<StatusSnapshot> status{sample_snapshot()};
    auto commands = make_local_command_channel(io.get_executor());
    auto load = std::make_shared<IpcLoad>();
    bool ended = false;
    asio::co_spawn(io, ipc_connection_task(std::move(agent_side), status.subscribe(), commands, load, 100ms),
                   [&](std::exception_ptr) { ended = true; });
    const auto started = std::chrono::steady_clock::now();
    // Returns as soon as the task has ended and no work is left; the five seconds are only an
    // upper bound.
    io.run_for(5s);
    EXPECT_TRUE(ended);
    // Checks that the task really waited for the limit and did not close at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    char byte;
    boost::system::error_code ec;
    client_side.read_some(asio::buffer(&byte, 1), ec);
    // The agent's end must be closed, not just unused: an end of stream is what the client should
    // see.
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(load->buffered_bytes.load(), 0u);
}

TEST_F(ControlSocket, OutOfDescriptorsTheListenerWarnsOnceAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe of their own, which a process without any
    // descriptor left cannot open: they would report every dynamic type check as broken.
    GTEST_SKIP() << "not under the sanitizers: they need descriptors of their own";
#endif
    qelt_test::LogCapture logs("warn");
    RawClient* waiting = nullptr;
    std::vector<int> spent;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Only the soft limit is lowered, so it can be raised again afterwards. The cap also keeps the
    // number of descriptors to use up small.
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        // The client's own socket first, then every descriptor left: the agent's accept fails.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(probe, 0);
        // Duplicates the probe until the process has no descriptor left. The agent runs in this
        // same process, so it runs out as well.
        for (int fd; (fd = ::dup(probe)) >= 0;) spent.push_back(fd);
        ::close(probe);  // room for the client below, and nothing more
    }
    auto client = std::make_unique<RawClient>(ipc_socket_path(root));
    waiting = client.get();
    // The client takes the one free descriptor. Its connect succeeds without an accept, as the
    // connection waits in the listener's queue.
    ASSERT_TRUE(waiting->connected());
    waiting->send("\"Status\"\n");
    std::this_thread::sleep_for(1500ms);  // seven retries or so
    // Counts the first warning and the later summary together, so a line logged for each retry
    // would show up as more than one.
    const auto warnings = logs.with_message("control socket cannot accept now; retrying").size() +
                          logs.with_message("control socket still cannot accept").size();
    // Descriptors and limit are restored before the checks below, so even a failed check leaves
    // the process able to open files.
    for (int fd : spent) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(warnings, 1u);
    // With descriptors back the waiting client is served.
    auto answered = waiting->line(5000ms);
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->find("bench-7"), std::string::npos);
}

TEST(StatusReplyLine, IsWrittenOncePerStatusVersionAndFollowsEveryChange) {
    auto written = [](const StatusSnapshot& s) {
        std::string out;
        write_ipc_response(Response::status(s), out);
        return out;
    };
    WatchSender<StatusSnapshot> status{sample_snapshot()};
    StatusReplyLine line(status.subscribe());
    const auto first = line.current();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, written(sample_snapshot()));
    // Compares addresses, not text: the same status version must give the same stored line.
    EXPECT_EQ(line.current().get(), first.get());  // handed out again, not written again

    auto changed = sample_snapshot();
    changed.phase = AgentPhase::Serving;
    status.send(changed);
    const auto second = line.current();
    // `first` still keeps the old line alive, so its address cannot be reused and a different
    // address proves that a new line was written.
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(*second, written(changed));
    EXPECT_EQ(*first, written(sample_snapshot()));  // a line already handed out stays whole
    EXPECT_EQ(line.current().get(), second.get());
}
