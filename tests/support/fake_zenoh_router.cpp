/*
 * Acts as the router end of the Zenoh transport on loopback TCP, so a client can be tested through
 * handshake, login, publishing, subscribing, fragmenting and lost links. The protocol work runs as
 * coroutines on one io thread: accept_loop() starts serve() for each connection, which answers
 * INIT and OPEN and then passes batches down to network(). Replies leave through a queue per
 * connection. Public calls either hop onto that thread with on_io() or use the results under
 * State's mutex, and the wait_for methods sleep until the changed condition is signalled. TLS
 * connections are relayed to the plain port.
 */
#include "support/fake_zenoh_router.hpp"

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qelt_test {
namespace asio = boost::asio;
using asio::ip::tcp;
using Buf = std::vector<std::uint8_t>;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- The router's own byte handling, deliberately independent of the client codec ----

void vle(Buf& b, std::uint64_t v) {
    do {
        std::uint8_t byte = v & 0x7F;
        v >>= 7;
        if (v != 0) byte |= 0x80;
        b.push_back(byte);
    } while (v != 0);
}

void bytes_with_len(Buf& b, const void* data, std::size_t n) {
    vle(b, n);
    const auto* p = static_cast<const std::uint8_t*>(data);
    b.insert(b.end(), p, p + n);
}

// Reads a buffer it does not own. The first read past the end clears ok for good; after that
// numbers are 0, chunks are empty and left() is 0, so callers may parse on and test ok once at the
// end.
struct Cursor {
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool ok = true;

    std::size_t left() const { return ok ? static_cast<std::size_t>(end - p) : 0; }
    std::uint8_t byte() {
        if (!ok || p >= end) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    // Ten bytes are the most a 64-bit value takes; if the tenth still says more follow, the number
    // is unreadable.
    std::uint64_t number() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    Buf chunk(std::size_t n) {
        if (!ok || left() < n) {
            ok = false;
            return {};
        }
        Buf out(p, p + n);
        p += n;
        return out;
    }
    Buf sized() { return chunk(static_cast<std::size_t>(number())); }
    // Extensions the router does not care about: header, then a body by its encoding bits.
    void skip_exts() {
        // Bit 0x80 says another extension follows. In 0xA1 0x05 0x01 the first extension has the
        // number 5 as its body and the second, which ends the list, has none.
        bool more = true;
        while (ok && more) {
            const std::uint8_t h = byte();
            more = h & 0x80;
            if ((h & 0x60) == 0x20) number();
            else if ((h & 0x60) == 0x40) sized();
        }
    }
};

// The nonce is the key and the password the message, not the other way round; the client must
// compute the same to prove it knows the password.
Buf hmac_sha3(std::uint64_t nonce, const std::string& password) {
    unsigned char key[8];
    std::memcpy(key, &nonce, sizeof key);  // little-endian host: the nonce's bytes as the key
    Buf out(64);
    std::size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA3-256", nullptr, key, 8,
              reinterpret_cast<const unsigned char*>(password.data()), password.size(), out.data(), out.size(), &n);
    out.resize(n);
    return out;
}

std::uint64_t random64() {
    std::uint64_t v;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
}

// Puts the two-byte length, low byte first, before the batch: 300 bytes start with 0x2C 0x01. Only
// 16 bits are written, so a batch must stay below 65536 bytes.
Buf framed(const Buf& batch) {
    Buf out{static_cast<std::uint8_t>(batch.size() & 0xFF), static_cast<std::uint8_t>(batch.size() >> 8)};
    out.insert(out.end(), batch.begin(), batch.end());
    return out;
}

}  // namespace

// Connections and sockets belong to the io thread once it runs; the fields after the mutex are
// shared with the test's threads. A single thread runs the context, so handlers never overlap and
// a connection needs no lock of its own.
struct FakeZenohRouter::State {
    struct Conn {
        explicit Conn(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        bool established = false;
        std::map<std::uint64_t, std::string> subscribers;
        std::map<std::string, std::uint64_t> declared;  // key prefix -> id we declared to it
        std::uint64_t next_expr_id = 1;
        std::uint64_t sn = 0;             // reliable frames
        std::uint64_t sn_best_effort = 0;  // best-effort fragments
        std::uint64_t patch = 0;
        std::deque<Buf> queue;
        // True while a write_loop() runs for this connection, so that send() never starts a second
        // one whose writes would mix with the first.
        bool writing = false;
        Buf fragments;
        bool collecting = false;  // a fragment chain from the client has started
    };

    Options options;
    // Coroutines of the router hold a plain pointer to this state; the context (and with it
    // every suspended coroutine) is destroyed first, in ~FakeZenohRouter.
    std::unique_ptr<asio::io_context> io_owner = std::make_unique<asio::io_context>();
    asio::io_context& io = *io_owner;
    // Keeps run() from returning when nothing is pending, as after stop() has closed the listener
    // and the sessions.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::optional<asio::ssl::context> tls_context;
    std::optional<tcp::acceptor> tls_acceptor;
    std::uint16_t tls_port = 0;
    std::set<std::shared_ptr<Conn>> conns;
    Buf router_zid = Buf(16);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Put> puts;
    std::size_t refused = 0;
    std::size_t closes = 0;
    std::size_t accepted = 0;
    std::size_t established = 0;
    std::size_t keep_alives = 0;
    std::size_t rejected = 0;
    std::size_t unmarked = 0;
    // Empty when the latest client offered no patch extension, which differs from an offered 0.
    std::optional<std::uint64_t> patch;
    std::set<std::string> subscribed_keys;
    std::string last_user;
    std::string echo_key;
    bool silent = false;
    bool stalled = false;

    // Runs f on the io thread and waits for its result, which is why callers may capture locals by
    // reference; what f throws comes out here. Calling it on the io thread itself would wait
    // forever.
    template <typename F>
    auto on_io(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto future = task.get_future();
        asio::post(io, [&task] { task(); });
        return future.get();
    }

    // Rebuilds the shared session count and key set from the connections after a change. Starting
    // afresh keeps a key listed as long as some session still subscribes to it.
    void refresh_counts() {
        std::size_t n = 0;
        std::set<std::string> keys;
        for (auto& c : conns) {
            if (!c->established) continue;
            ++n;
            for (auto& [id, key] : c->subscribers) keys.insert(key);
        }
        std::lock_guard lock(mutex);
        established = n;
        subscribed_keys = std::move(keys);
        changed.notify_all();
    }

    void listen() {
        acceptor.emplace(io);
        // With port 0 the system chooses one, and the last assignment to port below stores it, so
        // a start() after stop() comes back at the same address.
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        acceptor->open(ep.protocol());
        // Lets the port be bound again while closed connections still linger in TIME_WAIT.
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(ep);
        acceptor->listen();
        port = acceptor->local_endpoint().port();
        asio::co_spawn(io, accept_loop(this), asio::detached);
    }

    // TLS is terminated in front of the plain listener: each TLS connection is relayed to a
    // plain connection of its own, so the router logic is the same for both.
    void listen_tls() {
        tls_context.emplace(asio::ssl::context::tls_server);
        tls_context->use_certificate_chain_file(options.tls_certificate->string());
        tls_context->use_private_key_file(options.tls_private_key->string(), asio::ssl::context::pem);
        tls_acceptor.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tls_port = tls_acceptor->local_endpoint().port();
        asio::co_spawn(io, tls_accept_loop(this), asio::detached);
    }

    static asio::awaitable<void> tls_accept_loop(State* self) {
        while (self->tls_acceptor && self->tls_acceptor->is_open()) {
            auto [ec, socket] = co_await self->tls_acceptor->async_accept(tuple_awaitable);
            if (ec) co_return;
            asio::co_spawn(self->io, tls_relay(self, std::move(socket)), asio::detached);
        }
    }

    // Copies one direction until either side fails. It then closes both sockets, which makes the
    // opposite pump's pending read fail and end as well.
    template <typename From, typename To>
    static asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to,
                                      std::shared_ptr<tcp::socket> plain, std::shared_ptr<tcp::socket> outer) {
        std::array<std::uint8_t, 16384> buffer;
        while (true) {
            auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), tuple_awaitable);
            if (ec) break;
            auto [ec2, m] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), tuple_awaitable);
            if (ec2) break;
        }
        boost::system::error_code ignored;
        plain->close(ignored);
        outer->close(ignored);
    }

    static asio::awaitable<void> tls_relay(State* self, tcp::socket socket) {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *self->tls_context);
        auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (ec) co_return;
        auto plain = std::make_shared<tcp::socket>(self->io);
        auto [ec2] = co_await plain->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), self->port),
                                                   tuple_awaitable);
        // While the plain listener is stopped this connect fails; the stream is freed with the
        // coroutine, which drops the TLS client too.
        if (ec2) co_return;
        // Points at the TCP socket inside the stream but shares the stream's ownership, so the
        // stream lives as long as outer does.
        std::shared_ptr<tcp::socket> outer(stream, &stream->next_layer());
        asio::co_spawn(self->io, pump(stream, plain, plain, outer), asio::detached);
        co_await pump(plain, stream, plain, outer);
    }

    static asio::awaitable<void> accept_loop(State* self) {
        while (self->acceptor && self->acceptor->is_open()) {
            auto [ec, socket] = co_await self->acceptor->async_accept(tuple_awaitable);
            // Closing the acceptor ends the pending accept with an error. Returning at once
            // matters, as restart() may already have put a new acceptor with its own loop in
            // place.
            if (ec) co_return;
            {
                std::lock_guard lock(self->mutex);
                ++self->accepted;
            }
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto conn = std::make_shared<Conn>(std::move(socket));
            self->conns.insert(conn);
            asio::co_spawn(self->io, serve(self, conn), asio::detached);
        }
    }

    // The closed sockets make the pending reads fail, so each serve() ends by itself later and its
    // forget() then finds nothing to erase.
    void drop_all() {
        for (auto& c : conns) {
            boost::system::error_code ignored;
            c->socket.close(ignored);
        }
        conns.clear();
        refresh_counts();
    }

    // May be called many times in a row without waiting: batches leave in call order, one write at
    // a time.
    void send(const std::shared_ptr<Conn>& c, Buf batch) {
        c->queue.push_back(framed(batch));
        if (!c->writing) {
            c->writing = true;
            asio::co_spawn(io, write_loop(this, c), asio::detached);
        }
    }

    static asio::awaitable<void> write_loop(State*, std::shared_ptr<Conn> c) {
        while (!c->queue.empty()) {
            Buf next = std::move(c->queue.front());
            c->queue.pop_front();
            auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(next), tuple_awaitable);
            if (ec) break;
        }
        c->writing = false;
    }

    static asio::awaitable<bool> read_batch(std::shared_ptr<Conn> c, Buf& out) {
        std::uint8_t len[2];
        auto [ec, n] = co_await asio::async_read(c->socket, asio::buffer(len), tuple_awaitable);
        if (ec) co_return false;
        out.resize(len[0] | (len[1] << 8));
        auto [ec2, n2] = co_await asio::async_read(c->socket, asio::buffer(out), tuple_awaitable);
        co_return !ec2;
    }

    // Used for a missing or wrong login only; serve() drops a malformed handshake with forget()
    // alone, which leaves this count as it is.
    void refuse(const std::shared_ptr<Conn>& c) {
        {
            std::lock_guard lock(mutex);
            ++refused;
        }
        send(c, Buf{0x23, 0x02});  // CLOSE, whole session, reason "invalid"
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
        timer->async_wait([c, timer](auto) {
            boost::system::error_code ignored;
            c->socket.close(ignored);
        });
    }

    // Carries one connection from its first byte to its end. The handshake is two exchanges, INIT
    // and OPEN, each read whole before its ack is sent; a malformed step closes the socket without
    // an ack.
    static asio::awaitable<void> serve(State* self, std::shared_ptr<Conn> c) {
        const bool auth = self->options.user.has_value();
        Buf batch;
        // INIT syn: header, version, whatami/zid-length, zid, [resolution, batch], [extensions]
        if (!co_await read_batch(c, batch)) co_return self->forget(c);
        Cursor in{batch.data(), batch.data() + batch.size()};
        const std::uint8_t h = in.byte();
        in.byte();  // version
        const std::uint8_t who = in.byte();
        // The upper four bits hold the id's length less one: 0xF0 means 16 bytes.
        in.chunk(1 + (who >> 4));
        // The client's resolution and batch size are read past; the router goes by its own
        // options.
        if (h & 0x40) {
            in.byte();
            in.chunk(2);
        }
        bool offered_usrpwd = false;
        std::optional<std::uint64_t> offered_patch;
        if (h & 0x80) {
            bool more = true;
            while (in.ok && more) {
                const std::uint8_t e = in.byte();
                more = e & 0x80;
                if ((e & 0x0F) == 0x03) {
                    Buf inner = in.sized();
                    offered_usrpwd = !inner.empty() && (inner[0] & 0x7F) == 0x02;
                } else if ((e & 0x7F) == 0x27) {
                    offered_patch = in.number();
                } else if ((e & 0x60) == 0x20) {
                    in.number();
                } else if ((e & 0x60) == 0x40) {
                    in.sized();
                }
            }
        }
        // Bit 0x20 marks an ack, which a client must not send here. Testing in.ok after all the
        // reads covers a batch cut short at whatever point.
        if ((h & 0x1F) != 0x01 || (h & 0x20) || !in.ok) co_return self->forget(c);
        if (auth && !offered_usrpwd) {
            self->refuse(c);
            co_return self->forget(c);
        }

        const std::uint64_t nonce = random64();
        Buf cookie(12);
        RAND_bytes(cookie.data(), static_cast<int>(cookie.size()));
        Buf ack;
        std::uint8_t ack_header = 0x21;
        if (self->options.batch_size != 65535) ack_header |= 0x40;
        // As zenoh-pico does, the extension flag is always set: its own patch level is, and it
        // stays so when the patch is lowered to an initiator's "none", though no extension is
        // then written.
        ack_header |= 0x80;
        // The lower of the offer and 1: an offer of 3 gives 1, no offer gives 0.
        c->patch = offered_patch ? std::min<std::uint64_t>(*offered_patch, 1) : 0;
        {
            std::lock_guard lock(self->mutex);
            self->patch = offered_patch ? std::optional(c->patch) : std::nullopt;
        }
        ack.push_back(ack_header);
        ack.push_back(0x09);
        ack.push_back(0xF0);  // 16-byte id, router
        ack.insert(ack.end(), self->router_zid.begin(), self->router_zid.end());
        if (ack_header & 0x40) {
            ack.push_back(0x0A);
            ack.push_back(self->options.batch_size & 0xFF);
            ack.push_back(self->options.batch_size >> 8);
        }
        bytes_with_len(ack, cookie.data(), cookie.size());
        if (auth) {
            // The client needs this nonce as the HMAC key for its proof in the OPEN syn.
            Buf method{0x22};
            vle(method, nonce);
            // The top bit announces the patch extension that follows, so it must be set exactly
            // when that extension is written below.
            ack.push_back(c->patch != 0 ? 0xC3 : 0x43);
            bytes_with_len(ack, method.data(), method.size());
        }
        if (c->patch != 0) {
            ack.push_back(0x27);
            vle(ack, c->patch);
        }
        self->send(c, ack);

        // OPEN syn: header, lease, initial sn, cookie, [extensions with the user and proof]
        if (!co_await read_batch(c, batch)) co_return self->forget(c);
        in = Cursor{batch.data(), batch.data() + batch.size()};
        const std::uint8_t oh = in.byte();
        // Lease and initial sequence number are read past: the router neither times the client out
        // nor checks its numbering.
        in.number();
        in.number();
        const Buf echoed = in.sized();
        std::string user;
        Buf proof;
        if (oh & 0x80) {
            bool more = true;
            while (in.ok && more) {
                const std::uint8_t e = in.byte();
                more = e & 0x80;
                if ((e & 0x0F) == 0x03) {
                    Buf auth_body = in.sized();
                    Cursor a{auth_body.data(), auth_body.data() + auth_body.size()};
                    // The body holds a length-prefixed block with the user name and then the
                    // proof, each with its own length.
                    if ((a.byte() & 0x7F) == 0x42) {
                        Buf method = a.sized();
                        Cursor m{method.data(), method.data() + method.size()};
                        Buf u = m.sized();
                        user.assign(u.begin(), u.end());
                        proof = m.sized();
                    }
                } else if ((e & 0x60) == 0x20) {
                    in.number();
                } else if ((e & 0x60) == 0x40) {
                    in.sized();
                }
            }
        }
        // A wrong cookie counts as a malformed OPEN, not as a refused login.
        if ((oh & 0x1F) != 0x02 || (oh & 0x20) || !in.ok || echoed != cookie) co_return self->forget(c);
        // The client's proof must equal the HMAC worked out here from this connection's nonce.
        // options.password must be set whenever options.user is, as it is read without a test.
        if (auth && (user != *self->options.user || proof != hmac_sha3(nonce, *self->options.password))) {
            self->refuse(c);
            co_return self->forget(c);
        }

        c->sn = 1000;
        c->sn_best_effort = 1000;
        Buf open_ack;
        const auto lease_ms = static_cast<std::uint64_t>(self->options.lease.count());
        // Whole seconds are sent as such with flag 0x40: 10000 ms goes out as 10, while 1500 ms
        // stays 1500 without the flag.
        const bool seconds = lease_ms % 1000 == 0;
        open_ack.push_back(static_cast<std::uint8_t>(0x22 | (seconds ? 0x40 : 0) | (auth ? 0x80 : 0)));
        vle(open_ack, seconds ? lease_ms / 1000 : lease_ms);
        vle(open_ack, c->sn);
        if (auth) open_ack.insert(open_ack.end(), {0x43, 0x01, 0x02});
        self->send(c, open_ack);
        c->established = true;
        {
            // Stored before refresh_counts() wakes the waiters, so a test back from
            // wait_for_sessions() reads this session's user.
            std::lock_guard lock(self->mutex);
            self->last_user = user;
        }
        self->refresh_counts();
        asio::co_spawn(self->io, keep_alive(self, c), asio::detached);

        asio::steady_timer stall(self->io);
        while (true) {
            // A stalled router leaves what the client sends in the sockets' buffers, as one
            // behind a congested network does, until they are full.
            while (self->is_stalled() && c->socket.is_open()) {
                stall.expires_after(std::chrono::milliseconds(5));
                co_await stall.async_wait(tuple_awaitable);
            }
            // The stall flag is tested only between batches: a read already waiting when it is set
            // still takes and handles one batch.
            if (!co_await read_batch(c, batch)) break;
            if (!self->handle_batch(c, batch)) break;
        }
        self->forget(c);
    }

    bool is_stalled() {
        std::lock_guard lock(mutex);
        return stalled;
    }

    // May be called twice, or after drop_all(): closing and erasing again change nothing. The
    // closed socket also ends keep_alive() at its next tick.
    void forget(const std::shared_ptr<Conn>& c) {
        boost::system::error_code ignored;
        c->socket.close(ignored);
        c->established = false;
        conns.erase(c);
        refresh_counts();
    }

    static asio::awaitable<void> keep_alive(State* self, std::shared_ptr<Conn> c) {
        asio::steady_timer timer(self->io);
        while (c->socket.is_open()) {
            // Four chances a lease: with 10 seconds one goes out every 2.5. A silent router keeps
            // the loop running but sends none, so the client's lease can run out.
            timer.expires_after(self->options.lease / 4);
            co_await timer.async_wait(tuple_awaitable);
            bool quiet;
            {
                std::lock_guard lock(self->mutex);
                quiet = self->silent;
            }
            if (!quiet && c->socket.is_open()) self->send(c, Buf{0x04});
        }
    }

    // Returns false when the client closed the session or sent something unreadable.
    bool handle_batch(const std::shared_ptr<Conn>& c, const Buf& batch) {
        // Tells a proper CLOSE from an unreadable batch, as both end the session but only the
        // latter counts as rejected.
        bool closed = false;
        if (read_batch_messages(c, batch, closed)) return true;
        if (!closed) {
            std::lock_guard lock(mutex);
            ++rejected;
            changed.notify_all();
        }
        return false;
    }

    bool read_batch_messages(const std::shared_ptr<Conn>& c, const Buf& batch, bool& closed) {
        Cursor in{batch.data(), batch.data() + batch.size()};
        while (in.ok && in.left() > 0) {
            const std::uint8_t h = in.byte();
            switch (h & 0x1F) {
                case 0x04: {  // keep-alive
                    std::lock_guard lock(mutex);
                    ++keep_alives;
                    changed.notify_all();
                    break;
                }
                case 0x03: {
                    in.byte();
                    std::lock_guard lock(mutex);
                    ++closes;
                    closed = true;
                    changed.notify_all();
                    return false;
                }
                case 0x05: {  // frame: sn, then network messages to the end of the batch
                    in.number();
                    if (h & 0x80) in.skip_exts();
                    while (in.ok && in.left() > 0) network(c, in);
                    break;
                }
                case 0x06: {  // fragment: sn, [markers], then the rest of the batch is a piece
                    in.number();
                    bool first = false;
                    if (h & 0x80) {
                        bool more = true;
                        while (in.ok && more) {
                            const std::uint8_t e = in.byte();
                            more = e & 0x80;
                            if ((e & 0x7F) == 0x02) first = true;
                        }
                    }
                    Buf piece = in.chunk(in.left());
                    // With patch 1 a piece outside a chain is counted and thrown away unless it
                    // carries the marker, and so is each later piece until a marked one; a marked
                    // piece also discards an unfinished chain. With patch 0 pieces are simply
                    // joined.
                    if (c->patch >= 1) {
                        if (first) {
                            c->fragments.clear();
                            c->collecting = true;
                        } else if (!c->collecting) {
                            std::lock_guard lock(mutex);
                            ++unmarked;
                            changed.notify_all();
                            break;
                        }
                    }
                    // Bit 0x40 means more pieces follow. The last piece clears the flag, so the
                    // next chain needs its own marker.
                    c->collecting = (h & 0x40) != 0;
                    c->fragments.insert(c->fragments.end(), piece.begin(), piece.end());
                    if (!(h & 0x40)) {
                        Buf whole = std::move(c->fragments);
                        c->fragments.clear();
                        Cursor w{whole.data(), whole.data() + whole.size()};
                        while (w.ok && w.left() > 0) network(c, w);
                    }
                    break;
                }
                default: return false;
            }
        }
        return in.ok;
    }

    // Reads one message and leaves the cursor behind it; what it cannot read it reports by
    // clearing in.ok, which stops the caller's loop.
    void network(const std::shared_ptr<Conn>& c, Cursor& in) {
        const std::uint8_t h = in.byte();
        if ((h & 0x1F) == 0x1D) {  // PUSH: scope, [suffix], [exts], PUT
            in.number();
            std::string key;
            if (h & 0x20) {
                Buf k = in.sized();
                key.assign(k.begin(), k.end());
            }
            if (h & 0x80) in.skip_exts();
            const std::uint8_t body = in.byte();
            if ((body & 0x1F) != 0x01) {
                in.ok = false;
                return;
            }
            if (body & 0x80) in.skip_exts();
            Buf payload = in.sized();
            if (!in.ok) return;
            // The put is recorded before the echo goes out, so a test that has received the echo
            // finds it in puts(). deliver() runs after the lock is released.
            std::string echo;
            {
                std::lock_guard lock(mutex);
                puts.push_back(Put{key, payload});
                echo = echo_key;
                changed.notify_all();
            }
            if (!echo.empty()) deliver(echo, payload);
            return;
        }
        if ((h & 0x1F) == 0x1E) {  // DECLARE: a subscriber or its undeclaration
            if (h & 0x80) in.skip_exts();
            const std::uint8_t d = in.byte();
            if ((d & 0x1F) == 0x02) {
                // Declaring an id again replaces its key, and undeclaring an unknown one does
                // nothing.
                const std::uint64_t id = in.number();
                in.number();
                Buf k = (d & 0x20) ? in.sized() : Buf{};
                if (d & 0x80) in.skip_exts();
                c->subscribers[id] = std::string(k.begin(), k.end());
            } else if ((d & 0x1F) == 0x03) {
                const std::uint64_t id = in.number();
                if (d & 0x80) in.skip_exts();
                c->subscribers.erase(id);
            } else {
                in.ok = false;
            }
            refresh_counts();
            return;
        }
        in.ok = false;  // the client sends nothing else
    }

    // Sends one sample to every session subscribed to exactly `key`.
    std::size_t deliver(const std::string& key, const Buf& payload) {
        std::size_t n = 0;
        for (auto& c : conns) {
            if (!c->established) continue;
            // A session gets one copy even when several of its subscribers match.
            bool subscribed = false;
            for (auto& [id, k] : c->subscribers) subscribed = subscribed || k == key;
            if (!subscribed) continue;
            ++n;
            Buf message;
            const auto slash = key.rfind('/');
            // "a/b/c" splits into "a/b" and "/c". A key without a slash, or with only a leading
            // one, goes the other way and is sent whole.
            if (options.declare_key_exprs && slash != std::string::npos && slash > 0) {
                const std::string prefix = key.substr(0, slash);
                const std::string suffix = key.substr(slash);
                auto it = c->declared.find(prefix);
                // The first sample under a prefix carries the declaration in the same message,
                // ahead of the PUSH that uses the id; later ones send only the id and suffix. The
                // ids belong to one connection, so a new session is told again.
                if (it == c->declared.end()) {
                    const std::uint64_t id = c->next_expr_id++;
                    it = c->declared.emplace(prefix, id).first;
                    message.push_back(0x1E);  // DECLARE
                    message.push_back(0x20);  // D_KEYEXPR with a suffix
                    vle(message, id);
                    vle(message, 0);
                    bytes_with_len(message, prefix.data(), prefix.size());
                }
                message.push_back(0x7D);  // PUSH, named, the sender's (our) mapping
                vle(message, it->second);
                bytes_with_len(message, suffix.data(), suffix.size());
            } else {
                message.push_back(0x3D);  // PUSH, named, scope 0
                vle(message, 0);
                bytes_with_len(message, key.data(), key.size());
            }
            message.push_back(0x01);  // PUT
            bytes_with_len(message, payload.data(), payload.size());
            send_network(c, message);
        }
        // Counts sessions the sample was queued for, not those that have received it.
        return n;
    }

    // Sends the message as one FRAME if it fits the batch size, else as a chain of FRAGMENTs.
    // Nothing here suspends, so the pieces are queued together and no other batch comes between
    // them.
    void send_network(const std::shared_ptr<Conn>& c, const Buf& message) {
        const std::size_t limit = options.batch_size;
        Buf batch{0x25};  // FRAME, reliable
        // Only a trial header: when the message does not fit, it is dropped and its number stays
        // free for the fragments.
        vle(batch, c->sn);
        if (batch.size() + message.size() <= limit) {
            c->sn = (c->sn + 1) & 0xFFFFFFFF;
            batch.insert(batch.end(), message.begin(), message.end());
            send(c, batch);
            return;
        }
        const bool best_effort = options.best_effort_fragments;
        std::uint64_t& sn = best_effort ? c->sn_best_effort : c->sn;
        std::size_t offset = 0;
        while (offset < message.size()) {
            Buf piece;
            piece.push_back(best_effort ? 0x06 : 0x26);  // FRAGMENT, best effort or reliable
            vle(piece, sn);
            sn = (sn + 1) & 0xFFFFFFFF;
            if (offset == 0 && c->patch >= 1) {
                piece[0] |= 0x80;
                piece.push_back(0x02);  // the "first" marker
            }
            // With batch size 50, numbers from 1000 and the marker, 100 bytes split as 46, 47 and
            // 7: the headers take 4 bytes first and then 3. The batch size must exceed the header,
            // which takes at most 7 bytes.
            const std::size_t n = std::min(limit - piece.size(), message.size() - offset);
            if (offset + n < message.size()) piece[0] |= 0x40;  // more to come
            piece.insert(piece.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                         message.begin() + static_cast<std::ptrdiff_t>(offset + n));
            offset += n;
            send(c, piece);
        }
    }
};

FakeZenohRouter::FakeZenohRouter() : FakeZenohRouter(Options{}) {}

FakeZenohRouter::FakeZenohRouter(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    RAND_bytes(state_->router_zid.data(), 16);
    state_->router_zid[15] |= 1;
    state_->port = state_->options.port;
    // Listening starts before the thread does, so port() is final when the constructor returns,
    // and a failed bind throws while there is no thread to join.
    state_->listen();
    if (state_->options.tls_certificate && state_->options.tls_private_key) state_->listen_tls();
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

FakeZenohRouter::~FakeZenohRouter() {
    state_->on_io([s = state_.get()] {
        if (s->acceptor) s->acceptor->close();
        if (s->tls_acceptor) s->tls_acceptor->close();
        s->drop_all();
        return 0;
    });
    state_->work.reset();
    state_->io.stop();
    state_->thread.join();
    // The io thread has ended, so this one may touch its objects. They must be freed before the
    // context they belong to, which goes last.
    state_->conns.clear();
    state_->acceptor.reset();
    state_->tls_acceptor.reset();
    state_->io_owner.reset();
}

std::string FakeZenohRouter::endpoint() const { return "tcp/127.0.0.1:" + std::to_string(port()); }
std::uint16_t FakeZenohRouter::port() const { return state_->port; }

// The host is the caller's choice, so it can match the name in the certificate or miss it; it must
// lead to 127.0.0.1. The port is 0 unless both TLS files were given.
std::string FakeZenohRouter::tls_endpoint(const std::string& host) const {
    return "tls/" + host + ":" + std::to_string(state_->tls_port);
}

// Goes only to sessions subscribed at this moment; nothing is kept for later ones, and 0 means
// nobody was sent it.
std::size_t FakeZenohRouter::inject(const std::string& key, const std::vector<std::uint8_t>& payload) {
    return state_->on_io([s = state_.get(), &key, &payload] { return s->deliver(key, payload); });
}

std::size_t FakeZenohRouter::inject(const std::string& key, const std::string& payload) {
    return inject(key, std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

std::vector<FakeZenohRouter::Put> FakeZenohRouter::puts() const {
    std::lock_guard lock(state_->mutex);
    return state_->puts;
}

bool FakeZenohRouter::wait_for_puts(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->puts.size() >= count; });
}

void FakeZenohRouter::clear_puts() {
    std::lock_guard lock(state_->mutex);
    state_->puts.clear();
}

// The payload of each later put is sent back on this key; an empty key turns the echo off.
void FakeZenohRouter::set_echo(const std::string& inbox_key) {
    std::lock_guard lock(state_->mutex);
    state_->echo_key = inbox_key;
}

std::size_t FakeZenohRouter::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->established;
}

// Waits for exactly count, so 0 waits until every session has ended.
bool FakeZenohRouter::wait_for_sessions(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->established == count; });
}

bool FakeZenohRouter::wait_for_subscriber(const std::string& key, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->subscribed_keys.contains(key); });
}

std::size_t FakeZenohRouter::refused_handshakes() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
}

std::size_t FakeZenohRouter::close_messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->closes;
}

std::size_t FakeZenohRouter::connections_accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t FakeZenohRouter::keep_alives_received() const {
    std::lock_guard lock(state_->mutex);
    return state_->keep_alives;
}

std::size_t FakeZenohRouter::rejected_batches() const {
    std::lock_guard lock(state_->mutex);
    return state_->rejected;
}

std::size_t FakeZenohRouter::unmarked_fragments() const {
    std::lock_guard lock(state_->mutex);
    return state_->unmarked;
}

std::optional<std::uint64_t> FakeZenohRouter::last_patch() const {
    std::lock_guard lock(state_->mutex);
    return state_->patch;
}

// Adds only the length prefix. The batch is not checked and does not advance the session's
// sequence numbers, so a test can send broken or out-of-order data.
void FakeZenohRouter::send_raw_batch(const std::vector<std::uint8_t>& batch) {
    state_->on_io([s = state_.get(), &batch] {
        for (auto& c : s->conns) {
            if (c->established) s->send(c, batch);
        }
        return 0;
    });
}

std::string FakeZenohRouter::last_user() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_user;
}

void FakeZenohRouter::set_silent(bool silent) {
    std::lock_guard lock(state_->mutex);
    state_->silent = silent;
}

void FakeZenohRouter::set_stalled(bool stalled) {
    std::lock_guard lock(state_->mutex);
    state_->stalled = stalled;
}

void FakeZenohRouter::drop_links() {
    state_->on_io([s = state_.get()] {
        s->drop_all();
        return 0;
    });
}

void FakeZenohRouter::stop() {
    state_->on_io([s = state_.get()] {
        if (s->acceptor) s->acceptor->close();
        // The empty optional is what start() goes by to see that it has to listen again.
        s->acceptor.reset();
        s->drop_all();
        return 0;
    });
}

void FakeZenohRouter::start() {
    state_->on_io([s = state_.get()] {
        if (!s->acceptor) s->listen();
        return 0;
    });
}

// Sessions are lost, but the port, the recorded puts, the counters and the echo key stay.
void FakeZenohRouter::restart() {
    stop();
    start();
}

}  // namespace qelt_test
