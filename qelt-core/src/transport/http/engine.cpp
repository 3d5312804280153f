#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>

#include "foundation/settings.hpp"
#include "system/heap.hpp"
#include "transport/http/detail/curl_library.hpp"
#include "transport/http/detail/engine.hpp"

// Drives curl's multi interface from asio: curl tells us which sockets to watch and when
// to wake it; asio waits and hands readiness back through curl_multi_socket_action. All of
// it runs on the client's serial executor.

namespace qelt_core::transport::http {

namespace asio = boost::asio;
using detail::Socket;

namespace {

constexpr long kKeptConnections = 256;

// Ends the clients of an execution context when the context shuts down, so that transfers
// still running then (and the callers suspended on them) are released instead of keeping
// each other alive.
class ClientRegistry : public asio::execution_context::service {
public:
    using key_type = ClientRegistry;
    static asio::execution_context::id id;

    explicit ClientRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(std::weak_ptr<Client::Impl> client) {
        std::lock_guard lock(mutex_);
        std::erase_if(clients_, [](const auto& weak) { return weak.expired(); });
        clients_.push_back(std::move(client));
    }

    void shutdown() override {
        std::vector<std::shared_ptr<Client::Impl>> live;
        {
            std::lock_guard lock(mutex_);
            for (auto& weak : clients_) {
                if (auto client = weak.lock()) live.push_back(std::move(client));
            }
            clients_.clear();
        }
        for (auto& client : live) client->shutdown();
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Client::Impl>> clients_;
};

asio::execution_context::id ClientRegistry::id;

}  // namespace

void Client::Impl::register_for_shutdown() {
    auto& context = asio::query(executor, asio::execution::context);
    asio::use_service<ClientRegistry>(context).add(weak_from_this());
}

void Client::Impl::shutdown() {
    shutting_down = true;
    auto live = std::move(transfers);
    transfers.clear();
    for (auto& [easy, transfer] : live) {
        curl_multi_remove_handle(multi, easy);
        transfer->abandon();
    }
    live.clear();
    for (CURL* easy : idle_easies) curl_easy_cleanup(easy);
    idle_easies.clear();
    timer.cancel();
    idle_timer.cancel();
}

Client::Impl::Impl(asio::any_io_executor executor_, ClientOptions options_)
    : executor(std::move(executor_)),
      serial(options_.single_thread ? executor : detail::Serial(asio::make_strand(executor))),
      options(std::move(options_)),
      timer(serial),
      idle_timer(serial) {
    const auto non_empty = [](std::optional<std::string> value) { return value && !value->empty() ? value : std::nullopt; };
    ca_file = non_empty(env_text("SSL_CERT_FILE"));
    ca_dir = non_empty(env_text("SSL_CERT_DIR"));
}

Status Client::Impl::start() {
    idle_timer.cancel();
    if (multi) return {};
    auto use = detail::CurlUse::acquire();
    if (!use) return fail(use.error());
    curl.emplace(std::move(*use));
    multi = curl_multi_init();
    if (!multi) {
        std::fputs("build HTTP client: curl_multi_init failed\n", stderr);
        std::abort();
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // curl's own cache size follows the transfers running at the moment it takes a
    // connection back: between two bursts it shrinks and closes the connections the next
    // burst would have reused, costing each of those requests a connect.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    return {};
}

Client::Impl::~Impl() {
    shutting_down = true;
    // Active transfers keep the client alive, so none is left here.
    close_multi();
}

// The cached connections are closed through on_close_socket.
void Client::Impl::close_multi() {
    for (CURL* easy : idle_easies) curl_easy_cleanup(easy);
    idle_easies.clear();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [fd, socket] : sockets) {
        socket->closed = true;
        boost::system::error_code ec;
        socket->descriptor.close(ec);
    }
    sockets.clear();
    curl.reset();
}

void Client::Impl::release_when_idle() {
    if (!options.close_after_idle || !multi || !transfers.empty() || shutting_down) return;
    idle_timer.expires_after(*options.close_after_idle);
    std::weak_ptr<Impl> weak = weak_from_this();
    idle_timer.async_wait(asio::bind_executor(serial, [weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        if (!self->transfers.empty()) return;
        // A reply body still held by its reader keeps its easy handle, which needs libcurl:
        // look again later.
        if (self->live_transfers.load() > 0) return self->release_when_idle();
        self->close_multi();
        // With libcurl gone the process is at rest: the heap a transfer grew need not stay
        // resident (OpenSSL, once loaded, can never be unloaded).
        system::return_free_heap_memory();
    }));
}

CURL* Client::Impl::take_easy() {
    if (idle_easies.empty()) return curl_easy_init();
    CURL* easy = idle_easies.back();
    idle_easies.pop_back();
    return easy;
}

void Client::Impl::give_back_easy(CURL* easy) {
    // As many as ever run at once would be kept; past this few the saving is gone.
    static constexpr std::size_t kKept = 64;
    if (shutting_down || idle_easies.size() >= kKept) {
        curl_easy_cleanup(easy);
        return;
    }
    curl_easy_reset(easy);
    idle_easies.push_back(easy);
}

void Client::Impl::add(std::shared_ptr<detail::Transfer> transfer) {
    transfers.emplace(transfer->easy(), transfer);
    const auto rc = curl_multi_add_handle(multi, transfer->easy());
    if (rc != CURLM_OK) {
        transfers.erase(transfer->easy());
        transfer->fail_to_add(rc);
    }
}

void Client::Impl::remove(detail::Transfer& transfer) {
    CURL* easy = transfer.easy();
    if (!easy) return;
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    // Keep the transfer alive until this call returns; the map held the last strong ref
    // only when the caller holds none, which the callers never do.
    auto keep = it->second;
    curl_multi_remove_handle(multi, easy);
    transfers.erase(it);
    release_when_idle();
}

void Client::Impl::drain_messages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = transfers.find(message->easy_handle);
        if (it == transfers.end()) continue;
        auto transfer = it->second;
        transfer->on_done(message->data.result);
    }
}

int Client::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it == self->sockets.end()) return 0;
        auto socket = it->second;
        socket->wanted = CURL_POLL_NONE;
        // A connection going back to curl's cache may still have a wait outstanding (curl can
        // read a reply during another socket's action); it would keep the context busy for as
        // long as the connection idles. Its handler sees the cancel and waits again only if
        // curl has asked for the socket meanwhile.
        boost::system::error_code ignored;
        socket->descriptor.cancel(ignored);
        if (!socket->owned) {
            socket->closed = true;
            boost::system::error_code ec;
            socket->descriptor.close(ec);
            self->sockets.erase(it);
        }
        return 0;
    }
    if (self->shutting_down) return 0;
    std::shared_ptr<Socket> socket;
    if (it == self->sockets.end()) {
        // Not opened through us (the threaded resolver's wake-up pipe): watch a duplicate so
        // that closing our side can never touch a descriptor curl has reused.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return -1;
        socket = std::make_shared<Socket>(self->serial);
        socket->fd = fd;
        socket->owned = false;
        boost::system::error_code ec;
        socket->descriptor.assign(copy, ec);
        if (ec) {
            ::close(copy);
            return -1;
        }
        self->sockets.emplace(fd, socket);
    } else {
        socket = it->second;
    }
    socket->wanted = what;
    self->watch(socket);
    return 0;
}

void Client::Impl::watch(const std::shared_ptr<Socket>& socket) {
    if (socket->closed || shutting_down) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
        socket->reading = true;
        socket->descriptor.async_wait(
            asio::posix::descriptor_base::wait_read,
            asio::bind_executor(serial, [weak, socket](boost::system::error_code ec) {
                auto self = weak.lock();
                if (!self) return;
                socket->reading = false;
                if (socket->closed) return;
                if (ec == asio::error::operation_aborted) return self->watch(socket);
                if (socket->wanted & CURL_POLL_IN) self->on_ready(socket, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                if (!ec) self->watch(socket);
            }));
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
        socket->writing = true;
        socket->descriptor.async_wait(
            asio::posix::descriptor_base::wait_write,
            asio::bind_executor(serial, [weak, socket](boost::system::error_code ec) {
                auto self = weak.lock();
                if (!self) return;
                socket->writing = false;
                if (socket->closed) return;
                if (ec == asio::error::operation_aborted) return self->watch(socket);
                if (socket->wanted & CURL_POLL_OUT) self->on_ready(socket, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                if (!ec) self->watch(socket);
            }));
    }
}

void Client::Impl::on_ready(const std::shared_ptr<Socket>& socket, int flag) {
    if (!multi) return;
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi, socket->fd, flag, &running);
    drain_messages();
}

void Client::Impl::on_timeout() {
    if (!multi) return;
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    drain_messages();
}

int Client::Impl::on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer.cancel();
    if (timeout_ms < 0 || self->shutting_down) return 0;
    std::weak_ptr<Impl> weak = self->weak_from_this();
    if (timeout_ms == 0) {
        // "As soon as possible" (an unpaused transfer, say): a plain post spares the reactor
        // a timer round. Running curl's timeouts early or twice is harmless.
        asio::post(self->serial, [weak] {
            if (auto self = weak.lock()) self->on_timeout();
        });
        return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait(asio::bind_executor(self->serial, [weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timeout();
    }));
    return 0;
}

curl_socket_t Client::Impl::on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto stale = self->sockets.find(fd); stale != self->sockets.end()) {
        // A watched duplicate of a descriptor that curl closed without telling us.
        stale->second->closed = true;
        boost::system::error_code ec;
        stale->second->descriptor.close(ec);
        self->sockets.erase(stale);
    }
    auto socket = std::make_shared<Socket>(self->serial);
    socket->fd = fd;
    boost::system::error_code ec;
    socket->descriptor.assign(fd, ec);
    if (ec) {
        ::close(fd);
        errno = ec.value();
        return CURL_SOCKET_BAD;
    }
    self->sockets.emplace(fd, socket);
    return fd;
}

int Client::Impl::on_close_socket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end() || !it->second->owned) return ::close(fd);
    auto socket = it->second;
    self->sockets.erase(it);
    socket->closed = true;
    boost::system::error_code ec;
    socket->descriptor.close(ec);
    return ec ? -1 : 0;
}

}  // namespace qelt_core::transport::http
