/*
 * Runs a client session to a router over one link at a time, on a strand that the coroutines
 * share. Puts from other threads are encoded into an outbox, which the link's writer drains, while
 * the reader decodes incoming batches and hands samples to subscriber queues. Opening connects and
 * handshakes once; after that a background loop runs the link, drops what was queued when it is
 * lost and reconnects until the session closes. Subscribers outlive a link and are declared again
 * on the next one. Timers that never expire serve as signals: cancelling one wakes its current
 * waiters, so a flag is tested before waiting.
 */
#include "transport/zenoh/session.hpp"

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "foundation/log.hpp"
#include "transport/zenoh/backoff.hpp"
#include "transport/zenoh/batch.hpp"
#include "transport/zenoh/key_expr.hpp"
#include "transport/zenoh/link.hpp"
#include "transport/zenoh/outbox.hpp"
#include "transport/zenoh/reassembly.hpp"
#include "transport/zenoh/wire.hpp"

namespace qelt_core::transport::zenoh {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "qelt_core::transport::zenoh";
// Errors come back as values in a tuple instead of being thrown. Cancelling a timer or a channel
// receive is a normal wake-up here, so the waiting coroutine must simply carry on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRouterKeys = 65'536;
// A link that stays down longer than this is worth a warning; shorter losses heal by
// themselves within the reconnect back-off.
constexpr auto kOutageWarning = std::chrono::seconds(30);

// Rung when something is put into an empty outbox, to wake the link's writer.
using Bell = asio::experimental::concurrent_channel<void(error_code)>;
using SampleChannel = asio::experimental::concurrent_channel<void(error_code, Sample)>;

// Called once per Session::open. The id then stays in the Core, so a reconnect shows the router
// the same id as the first open did.
Result<wire::Bytes> random_zid() {
    wire::Bytes zid(16);
    if (auto ok = crypto::random_bytes(zid); !ok) return std::unexpected(ok.error());
    // The id is a little-endian number; a zero top byte would shorten it on the wire.
    if (zid.back() == 0) zid.back() = 1;
    return zid;
}

// Gives the mask that sequence numbers wrap at, from the low two bits of the resolution. A value
// of 1 gives 0xFFFF, so number 65535 is followed by 0. The higher bits are ignored.
std::uint64_t sn_mask_for(std::uint8_t resolution) {
    switch (resolution & 0x03) {
        case 0: return 0xFF;
        case 1: return 0xFFFF;
        case 2: return 0xFFFFFFFF;
        default: return ~std::uint64_t{0};
    }
}

std::string endpoint_list(const std::vector<std::string>& endpoints) {
    std::string out = "[";
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (i) out += ", ";
        out += json_quote(endpoints[i]);
    }
    return out + "]";
}

// What one successful handshake leaves behind for the link's tasks.
struct LinkContext {
    // Shared with the Core's connecting_ while the session is being opened, so that a timeout, a
    // cancel or a close can end the link from outside the handshake.
    std::shared_ptr<Link> link;
    wire::Bytes router_zid;
    TxState tx;
    std::uint64_t rx_reliable = 0;    // last sequence number received, per channel
    std::uint64_t rx_best_effort = 0;
    Reassembly reliable_chain;        // fragment chains, per channel
    Reassembly best_effort_chain;
    bool fragment_markers = false;    // patch 1 negotiated
    // How long the router may stay silent before lease_watch gives the link up. It also bounds the
    // keep-alive interval.
    Clock::Duration router_lease{};
};

// Declared early because the subscriber refers to the Core while the Core owns the subscribers.
// SubscriberImpl::undeclare is defined after the Core for the same reason.
class Core;

// The user's end of one subscription: a bounded queue that the reader fills. It holds the Core
// weakly, since the Core's map already holds the subscriber strongly and a second strong reference
// would keep both alive for ever.
class SubscriberImpl final : public Subscriber {
public:
    SubscriberImpl(std::weak_ptr<Core> core, std::uint32_t id, std::string key, asio::any_io_executor executor,
                   std::size_t capacity)
        : core_(std::move(core)), id_(id), key_(std::move(key)), channel_(executor, capacity) {}

    asio::awaitable<Result<Sample>> next() override {
        auto [ec, sample] = co_await channel_.async_receive(use_tuple);
        if (ec) co_return fail(CoreError::message("Disconnected"));
        co_return std::move(sample);
    }

    // The handler runs inside try_receive or not at all, which makes capturing the local by
    // reference sound. An empty queue and a closed one both give nullopt; is_closed() tells them
    // apart.
    std::optional<Sample> try_next() override {
        std::optional<Sample> out;
        channel_.try_receive([&](error_code ec, Sample s) {
            if (!ec) out = std::move(s);
        });
        return out;
    }

    const std::string& key_expr() const override { return key_; }
    bool is_closed() const override { return closed_.load(); }
    void undeclare() override;

    std::uint32_t id() const { return id_; }
    SampleChannel& channel() { return channel_; }
    void close_queue() {
        // The flag is set before the channel closes, so a receiver woken by the close already sees
        // is_closed() as true.
        closed_ = true;
        channel_.close();
    }

private:
    std::weak_ptr<Core> core_;
    std::uint32_t id_;
    std::string key_;
    SampleChannel channel_;
    std::atomic<bool> closed_{false};
};

// The session itself, kept alive by the handle and by its own running coroutines. Apart from put
// and the state and id getters, its work belongs on the strand, which is what lets the plain
// members go without locks.
class Core : public std::enable_shared_from_this<Core> {
public:
    // Members are initialised in the order they are declared, so strand_ comes before the timers
    // and the bell built on it, and clock_ before refusals_. The bell holds one ring: further
    // rings while one is pending add nothing, because the writer drains the outbox before it waits
    // again.
    Core(asio::any_io_executor executor, Config config, SessionOptions options, wire::Bytes zid)
        : strand_(asio::make_strand(executor)),
          config_(std::move(config)),
          options_(std::move(options)),
          clock_(options_.clock ? options_.clock : qelt_core::system_clock()),
          zid_(std::move(zid)),
          outbox_(std::max<std::size_t>(options_.send_queue_capacity, 16)),
          backoff_(
              ReconnectBackoff::Steps{options_.reconnect_initial, options_.reconnect_max, options_.reconnect_stable},
              options_.reconnect_draw),
          refusals_(options_.refusals ? options_.refusals : std::make_shared<log::RefusalWarnings>(clock_)),
          bell_(strand_, 1),
          room_(strand_, asio::steady_timer::time_point::max()),
          close_signal_(strand_, asio::steady_timer::time_point::max()),
          run_done_(strand_, asio::steady_timer::time_point::max()) {}

    asio::strand<asio::any_io_executor>& strand() { return strand_; }

    static bool key_passes(std::string_view key) { return check_key_expr(key).has_value(); }
    static CoreError link_down_drop() { return CoreError::zenoh("link down: put dropped"); }
    static CoreError queue_full_drop() { return CoreError::zenoh("send queue full: put dropped"); }

    // ---- API, called from any thread ----------------------------------------------------

    Status put(std::string_view key, std::span<const std::uint8_t> payload) {
        // A successful status means the put was taken into the outbox, not that it was written. If
        // the link is lost before the writer takes it, it is dropped without a further word to the
        // caller.
        if (closing_.load()) return fail(CoreError::zenoh("session closed"));
        // Callers that keep what they could not send need to know it never left; a put that
        // finds the queue full is dropped, as Zenoh's default congestion control drops it.
        const auto added = queue_put(key, payload, key_passes);
        // The check's error is made again only for a key refused: a put that passes builds none.
        if (added == Outbox::Added::Refused) return check_key_expr(key);
        return added_status(added);
    }

    // On the strand, where the writer makes room: the check for room and the wait for it
    // cannot miss the writer's signal between them.
    asio::awaitable<Status> async_put(std::string key, std::vector<std::uint8_t> payload) {
        // Differs from put only when the queue is full: it waits for room instead of failing. A
        // link that is down still fails at once, so a caller does not hang through an outage.
        if (closing_.load()) co_return fail(CoreError::zenoh("session closed"));
        while (true) {
            const auto added = queue_put(key, payload, key_passes);
            if (added == Outbox::Added::Refused) co_return check_key_expr(key);
            if (added != Outbox::Added::Full) co_return added_status(added);
            // One cancel of room_ wakes all the puts waiting on it, and the first of them may fill
            // the queue again. That is why each goes back to try once more instead of assuming it
            // has room.
            co_await room_.async_wait(use_tuple);
            if (closing_.load()) co_return fail(CoreError::zenoh("session closed"));
        }
    }

    // A put is encoded straight into the batch it leaves in, under the outbox's lock: no
    // copy of it is made elsewhere first, and the lock is held no longer than a copy would take.
    template <typename Check>
    Outbox::Added queue_put(std::string_view key, std::span<const std::uint8_t> payload, const Check& check) {
        // The key check is handed to the outbox together with the encoder, so a refused key comes
        // back as Refused.
        return outbox_.put_on(key, check, [&](wire::Bytes& out) { wire::encode_push_put(out, key, payload); });
    }

    // ---- On the strand ------------------------------------------------------------------

    asio::awaitable<Result<std::shared_ptr<Subscriber>>> declare_subscriber(std::string key, std::size_t capacity) {
        if (closing_.load()) co_return fail(CoreError::zenoh("session closed"));
        if (auto ok = check_concrete_key(key); !ok) co_return fail(ok.error());
        // Ids count up from 1 and name the subscriber both in the map and in the declarations sent
        // to the router. A capacity of 0 is raised to 1 on the next line.
        const auto id = next_subscriber_id_++;
        auto sub = std::make_shared<SubscriberImpl>(weak_from_this(), id, key, strand_, std::max<std::size_t>(capacity, 1));
        subscribers_[id] = sub;
        // A link that opens later declares it with the others.
        if (declared_on_link_) {
            added_status(outbox_.declare([&](wire::Bytes& out) { wire::encode_declare_subscriber(out, id, key); }));
        }
        co_return std::shared_ptr<Subscriber>(sub);
    }

    void undeclare(std::uint32_t id) {
        // May be called from any thread: on the strand it runs at once, elsewhere it is posted.
        // The captured self keeps the Core alive until then. A second undeclare of the same id
        // finds no entry and does nothing.
        asio::dispatch(strand_, [self = shared_from_this(), id] {
            auto it = self->subscribers_.find(id);
            if (it == self->subscribers_.end()) return;
            // Closed before it is erased, so that a pending next() ends with an error and a
            // delivery blocked on this full queue is released. Otherwise the reader could stay
            // stuck on a subscriber nobody reads.
            it->second->close_queue();
            self->subscribers_.erase(it);
            if (self->declared_on_link_) {
                self->added_status(
                    self->outbox_.declare([id](wire::Bytes& out) { wire::encode_undeclare_subscriber(out, id); }));
            }
        });
    }

    // Opens the first link but does not run it; Session::open calls start() once this succeeds.
    // Unlike a later loss, a failure here is returned to the caller and not retried beyond one
    // pass over the endpoints.
    asio::awaitable<Status> first_open() {
        const auto deadline = clock_->now() + options_.open_timeout;
        opening_ = true;
        // A stop that came before the open reached its strand.
        open_cancelled_ = options_.cancel && options_.cancel->cancelled();
        auto ctx = co_await connect_round(deadline);
        opening_ = false;
        if (!ctx) co_return fail(ctx.error());
        link_ = std::move(*ctx);
        link_opened();
        co_return Status{};
    }

    // A stop asked for while the first open is under way: the attempt in progress ends now,
    // whatever the router does, and no further endpoint is tried.
    void cancel_opening() {
        // A stop that arrives before opening_ is set is ignored here, which is why first_open also
        // reads the cancel switch itself. One that arrives after the open has finished must not
        // touch the link.
        if (!opening_) return;
        open_cancelled_ = true;
        if (connecting_) connecting_->close();
    }

    // The session's main loop: run the link until it ends, clean up after it, reconnect, repeat.
    // It expects link_ to be open on entry, which first_open has seen to, and reconnect restores
    // that unless the session is closing.
    asio::awaitable<void> run() {
        auto self = shared_from_this();
        while (!closing_.load()) {
            auto reason = co_await run_link();
            backoff_.link_down(clock_->now());
            // From here until link_opened, a new subscriber is only put in the map and an
            // undeclared one only taken out, with no message queued for either.
            declared_on_link_ = false;
            link_.link->close();
            // What was queued for the lost link is dropped, and puts waiting for room hear so.
            outbox_.shut();
            // Must come after the outbox is shut: a waiting async_put that wakes tries again, and
            // has to find the link down rather than a full queue to wait on.
            room_.cancel();
            // The cancelled receive of the link's writer leaves Boost 1.81's buffered channel
            // refusing every try_send until someone waits on it again: a reset clears that.
            bell_.reset();
            // When the loss is the result of a close, the Reconnecting state is skipped and the
            // observer goes straight to Closed.
            if (closing_.load()) break;
            set_state(LinkState::Reconnecting);
            log::info(kTarget, "zenoh link lost; reconnecting",
                      {log::field("endpoint", link_.link->locator().text), log::field("error", reason.text())});
            co_await reconnect();
        }
        outbox_.shut();
        room_.cancel();
        // Ends each pending next() with an error. This is done here and not at a lost link, so
        // subscribers see an outage as silence, not as an end.
        for (auto& [id, sub] : subscribers_) sub->close_queue();
        subscribers_.clear();
        bell_.close();
        set_state(LinkState::Closed);
        // Set before the timer is cancelled, so a woken waiter and one that arrives later both see
        // that the run is over.
        finished_ = true;
        run_done_.cancel();
    }

    asio::awaitable<void> close() {
        // The first caller does the closing; a later one only waits for it. The exchange also
        // makes new puts fail from this moment.
        if (closing_.exchange(true)) {
            co_await wait_finished();
            co_return;
        }
        // These cancels reach the three places where the session may be held up: the back-off
        // wait, puts waiting for room and a connection attempt in progress.
        close_signal_.cancel();
        room_.cancel();
        if (connecting_) connecting_->close();
        // Wake the writer so that it flushes what is queued and says CLOSE.
        ring();
        if (!started_) {
            // Nothing runs yet (open failed or never finished): just close what exists.
            if (link_.link) link_.link->close();
            for (auto& [id, sub] : subscribers_) sub->close_queue();
            subscribers_.clear();
            set_state(LinkState::Closed);
            co_return;
        }
        // First a graceful end, in which the writer flushes and run() finishes; if that takes
        // longer than close_timeout, the link is closed by force and given the same time again.
        // With a timeout of 2 s, close waits about 4 s at worst.
        co_await (wait_finished() || clock_->sleep_for(options_.close_timeout));
        if (!finished_) {
            if (link_.link) link_.link->close();
            co_await (wait_finished() || clock_->sleep_for(options_.close_timeout));
        }
    }

    void start() {
        // close() reads this flag to know whether there is a run() to wait for. The spawned lambda
        // and run() itself each hold the Core, so it lives until the loop has ended even if the
        // handle is gone.
        started_ = true;
        asio::co_spawn(strand_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
    }

    LinkState state() const { return state_.load(); }
    // Needs no lock, unlike the router's id below: zid_ is set in the constructor and not changed
    // afterwards.
    std::string zid_text() const { return crypto::hex_lower(zid_); }
    std::string router_zid_text() const {
        std::lock_guard lock(router_zid_mutex_);
        return router_zid_;
    }

private:
    // The link is open: what waits for it starts with the declarations of the subscribers,
    // in the sequence numbers the link negotiated.
    void link_opened() {
        backoff_.link_up(clock_->now());
        // Opening the outbox first lets it accept the declarations that follow. No ring is needed,
        // because the writer of the new link tries to take from the outbox before it first waits
        // on the bell.
        outbox_.open(link_.tx);
        for (auto& [id, sub] : subscribers_) {
            const auto& key = sub->key_expr();
            outbox_.declare([&](wire::Bytes& out) { wire::encode_declare_subscriber(out, id, key); });
        }
        declared_on_link_ = true;
        set_state(LinkState::Up);
    }

    void ring() { bell_.try_send(error_code{}); }

    // Turns an outbox result into a status and wakes the writer when needed. Queued means the
    // outbox had been empty, so the writer may be asleep; Joined means other data was already
    // waiting and has rung for it. LinkDown is told apart from a closed session, since closing
    // shuts the outbox too.
    Status added_status(Outbox::Added added) {
        switch (added) {
            case Outbox::Added::Queued: ring(); return {};
            case Outbox::Added::Joined: return {};
            case Outbox::Added::Full: return fail(queue_full_drop());
            case Outbox::Added::LinkDown: break;
            case Outbox::Added::Refused: return fail(CoreError::zenoh("invalid key expression"));
        }
        if (closing_.load()) return fail(CoreError::zenoh("session closed"));
        return fail(link_down_drop());
    }

    // The router's id is stored before the callback runs, so an observer told of Up can read the
    // new one. It is kept while the link is down. The callback is called directly on the strand,
    // so one that blocks stalls the whole session.
    void set_state(LinkState state) {
        state_ = state;
        if (state == LinkState::Up) {
            std::lock_guard lock(router_zid_mutex_);
            router_zid_ = crypto::hex_lower(link_.router_zid);
        }
        if (options_.on_link_state) options_.on_link_state(state);
    }

    asio::awaitable<void> wait_finished() {
        // Cancelling run_done_ wakes only those already waiting. Without this test, a wait begun
        // after the run had ended would never return.
        if (finished_) co_return;
        co_await run_done_.async_wait(use_tuple);
    }

    asio::awaitable<void> wait_close_signal() {
        if (closing_.load()) co_return;
        co_await close_signal_.async_wait(use_tuple);
    }

    // ---- Establishment ------------------------------------------------------------------

    asio::awaitable<Result<LinkContext>> connect_round(Clock::Instant deadline) {
        std::vector<std::string> failures;
        for (const auto& endpoint : config_.connect_endpoints) {
            if (closing_.load() || open_cancelled_) break;
            auto locator = parse_locator(endpoint);
            if (!locator) {
                failures.push_back(locator.error().detail());
                continue;
            }
            const auto now = clock_->now();
            if (now >= deadline) {
                failures.push_back(fmt::format("{}: not tried, the open time ran out", endpoint));
                continue;
            }
            auto attempt = co_await bounded_attempt(*locator, deadline - now);
            if (attempt) co_return std::move(*attempt);
            failures.push_back(attempt.error().detail());
        }
        // Tested before the failures are reported, because closing or cancelling makes the attempt
        // in progress fail as well, and the caller should hear the real cause.
        if (closing_.load()) co_return fail(CoreError::zenoh("session closed"));
        if (open_cancelled_) co_return fail(CoreError::cancelled());
        std::string text = fmt::format("unable to connect to any of {}", endpoint_list(config_.connect_endpoints));
        for (std::size_t i = 0; i < failures.size(); ++i) text += (i == 0 ? ": " : "; ") + failures[i];
        co_return fail(CoreError::zenoh(text));
    }

    asio::awaitable<Result<LinkContext>> bounded_attempt(const Locator& locator, Clock::Duration budget) {
        // The lambda has to stay a named local: its coroutine reads the captures from this object
        // while it is suspended. sleep_for gives false when the sleep was cut short, which happens
        // when the attempt ends first, and the link must then be left alone.
        auto timer = [&]() -> asio::awaitable<void> {
            if (!co_await clock_->sleep_for(budget)) co_return;
            if (connecting_) connecting_->close();
        };
        auto result = co_await (attempt(locator) || timer());
        connecting_.reset();
        // Index 1 means the timer finished first. An attempt that failed by itself also ends the
        // wait, with index 0 and its own error inside the result.
        if (result.index() == 1) {
            co_return fail(CoreError::zenoh(fmt::format("{}: timed out opening the session", locator.text)));
        }
        co_return std::move(std::get<0>(result));
    }

    asio::awaitable<Result<LinkContext>> attempt(const Locator& locator) {
        TlsSettings tls{config_.tls_root_ca_certificate};
        // Makes the link known to the Core before it is usable, so that the timer, cancel_opening
        // or close() can shut it while connecting or in the handshake.
        auto note_connecting = [this](std::shared_ptr<Link> l) { connecting_ = l; };
        auto connecting = connect_link(strand_, locator, tls, std::move(note_connecting));
        auto link = co_await std::move(connecting);
        if (!link) co_return fail(link.error());
        auto ctx = co_await handshake(*link);
        if (!ctx) {
            (*link)->close();
            co_return fail(ctx.error());
        }
        log::info(kTarget, "zenoh link open",
                  {log::field("endpoint", locator.text), log::field("router", crypto::hex_lower(ctx->router_zid))});
        co_return std::move(*ctx);
    }

    // Reads one batch and returns its first message; whatever else the batch holds is dropped. The
    // endpoint is put into the decoding errors because a round may report several endpoints in one
    // text.
    asio::awaitable<Result<wire::TransportMessage>> read_handshake_reply(Link& link) {
        auto batch = co_await link.read_batch();
        if (!batch) co_return fail(batch.error());
        auto messages = wire::decode_batch(*batch);
        if (!messages) {
            co_return fail(CoreError::zenoh(fmt::format("{}: {}", link.locator().text, messages.error().detail())));
        }
        if (messages->empty()) co_return fail(CoreError::zenoh(fmt::format("{}: empty reply", link.locator().text)));
        co_return std::move(messages->front());
    }

    // The handshake's two exchanges: INIT fixes what the link carries, OPEN starts the session
    // on it (and proves the user when one is configured).
    asio::awaitable<Result<LinkContext>> handshake(std::shared_ptr<Link> link) {
        // The order is fixed: the OPEN message needs the cookie from the ack and the initial
        // sequence number that link_terms draws.
        auto ack = co_await init_exchange(*link);
        if (!ack) co_return fail(ack.error());
        auto ctx = link_terms(link, *ack);
        if (!ctx) co_return fail(ctx.error());
        if (auto opened = co_await open_exchange(*link, *ack, *ctx); !opened) co_return fail(opened.error());
        co_return std::move(*ctx);
    }

    bool uses_usrpwd() const { return config_.usrpwd_user.has_value() && config_.usrpwd_password.has_value(); }

    static CoreError refused(std::string_view where, const wire::Close& close, std::string_view hint) {
        return CoreError::zenoh(fmt::format("{}: the router refused the session (close reason: {}){}", where,
                                            wire::close_reason_name(close.reason), hint));
    }

    // One handshake message in a batch of its own, behind its length.
    template <typename Encode>
    static wire::Bytes framed_message(Encode encode) {
        wire::Bytes body;
        encode(body);
        wire::Bytes framed;
        append_framed(framed, body);
        return framed;
    }

    // Our INIT syn and the router's INIT ack, checked against what we offered.
    asio::awaitable<Result<wire::InitAck>> init_exchange(Link& link) {
        const auto& where = link.locator().text;
        const bool usrpwd = uses_usrpwd();
        wire::InitSyn init;
        init.whatami = wire::WhatAmI::Client;
        init.zid = zid_;
        init.batch_size = options_.batch_size;
        init.usrpwd = usrpwd;
        init.patch = wire::kCurrentPatch;
        const auto syn = framed_message([&](wire::Bytes& out) { wire::encode_init_syn(out, init); });
        if (auto ok = co_await link.write(syn); !ok) co_return fail(ok.error());

        auto reply = co_await read_handshake_reply(link);
        if (!reply) co_return fail(reply.error());
        if (auto* c = std::get_if<wire::Close>(&*reply)) co_return fail(refused(where, *c, ""));
        auto* ack = std::get_if<wire::InitAck>(&*reply);
        if (!ack) co_return fail(CoreError::zenoh(fmt::format("{}: expected INIT ack", where)));
        if (ack->version != wire::kProtocolVersion) {
            co_return fail(CoreError::zenoh(fmt::format("{}: the router speaks protocol version {}, expected {}", where,
                                                        ack->version, wire::kProtocolVersion)));
        }
        // The router may lower the resolution but not raise it. If we offered 2, an ack of 1 is
        // accepted and both sides count in 16 bits, while an ack of 3 ends the attempt.
        if ((ack->resolution & 0x03) > (init.resolution & 0x03)) {
            co_return fail(CoreError::zenoh(fmt::format("{}: the router raised the sequence number resolution", where)));
        }
        // open_exchange reads the nonce without testing it, so with credentials set this check is
        // what makes that read valid. It also keeps a session from opening unauthenticated when
        // the user asked for a login.
        if (usrpwd && !ack->usrpwd_nonce) {
            co_return fail(CoreError::zenoh(
                fmt::format("{}: the router did not ask for user/password authentication", where)));
        }
        co_return std::move(*ack);
    }

    // What the INIT ack settles for the link: batch size, sequence numbers, patch level.
    Result<LinkContext> link_terms(std::shared_ptr<Link> link, const wire::InitAck& ack) const {
        const auto& where = link->locator().text;
        LinkContext ctx;
        ctx.link = std::move(link);
        ctx.router_zid = ack.zid;
        // The smaller of the two limits holds, so neither side gets a batch larger than it
        // accepts. A result below 64 bytes is refused.
        ctx.tx.batch_size = std::min(options_.batch_size, ack.batch_size);
        if (ctx.tx.batch_size < 64) return fail(CoreError::zenoh(fmt::format("{}: batch size too small", where)));
        ctx.tx.sn_mask = sn_mask_for(ack.resolution);
        const auto initial_sn = crypto::random_u64();
        if (!initial_sn) return fail(CoreError::zenoh(fmt::format("{}: {}", where, initial_sn.error().text())));
        // The random start is cut to the agreed width. With a 16-bit mask, a draw of 0x12345
        // becomes 0x2345, which is also the number announced in the OPEN message.
        ctx.tx.next_sn = *initial_sn & ctx.tx.sn_mask;
        // The lower of the two patch levels holds; a peer without the extension has none.
        const auto patch = std::min<std::uint64_t>(ack.patch.value_or(wire::kNoPatch), wire::kCurrentPatch);
        ctx.fragment_markers = patch >= wire::kPatchFragmentMarkers;
        ctx.tx.fragment_markers = ctx.fragment_markers;
        return ctx;
    }

    // Our OPEN syn with the router's cookie (and the user's proof), and the router's OPEN ack,
    // which gives its lease and the sequence numbers it starts from.
    asio::awaitable<Status> open_exchange(Link& link, const wire::InitAck& ack, LinkContext& ctx) {
        const auto& where = link.locator().text;
        const bool usrpwd = uses_usrpwd();
        wire::OpenSyn open;
        open.lease_ms = static_cast<std::uint64_t>(options_.lease.count());
        open.initial_sn = ctx.tx.next_sn;
        open.cookie = ack.cookie;
        if (usrpwd) {
            open.usrpwd_user = *config_.usrpwd_user;
            open.usrpwd_hmac = wire::usrpwd_hmac(*ack.usrpwd_nonce, *config_.usrpwd_password);
            // An empty proof means the computation failed. It is caught here so that it is not
            // sent to the router as if it were an answer.
            if (open.usrpwd_hmac.empty()) {
                co_return fail(CoreError::zenoh(fmt::format("{}: the user/password proof could not be computed", where)));
            }
        }
        const auto syn = framed_message([&](wire::Bytes& out) { wire::encode_open_syn(out, open); });
        if (auto ok = co_await link.write(syn); !ok) co_return fail(ok.error());

        auto reply = co_await read_handshake_reply(link);
        if (!reply) {
            // With credentials set, a lost link at this point is reported with a hint about the
            // user name and password, as the router may end the session without giving a reason.
            if (usrpwd) {
                co_return fail(CoreError::zenoh(fmt::format(
                    "{}; the router ended the session during authentication: check the user name and password",
                    reply.error().detail())));
            }
            co_return fail(reply.error());
        }
        if (auto* c = std::get_if<wire::Close>(&*reply)) {
            co_return fail(refused(where, *c, usrpwd ? "; check the user name and password" : ""));
        }
        auto* open_ack = std::get_if<wire::OpenAck>(&*reply);
        if (!open_ack) co_return fail(CoreError::zenoh(fmt::format("{}: expected OPEN ack", where)));
        if (usrpwd && !open_ack->usrpwd_ack) {
            co_return fail(CoreError::zenoh(
                fmt::format("{}: the router did not confirm user/password authentication", where)));
        }
        // A lease of 0 from the router is replaced by our own. Left at 0, it would make
        // lease_watch give the link up at its first check and leave keep_alive no interval to
        // sleep.
        ctx.router_lease = open_ack->lease_ms == 0 ? std::chrono::duration_cast<Clock::Duration>(options_.lease)
                                                   : std::chrono::milliseconds(open_ack->lease_ms);
        // Stores the number just before the router's first one, so that the first frame counts as
        // new. For an initial number of 0 and an 8-bit mask this gives 255, and 0 is then one step
        // ahead. Both channels start from the same number.
        ctx.rx_reliable = (open_ack->initial_sn - 1) & ctx.tx.sn_mask;
        ctx.rx_best_effort = ctx.rx_reliable;
        co_return Status{};
    }

    // ---- A link's life ------------------------------------------------------------------

    asio::awaitable<CoreError> run_link() {
        // Restarts the silence clocks for this link. Otherwise the time spent reconnecting would
        // count as silence and could expire the lease at once. The key ids are cleared because the
        // router declares them afresh on each link.
        last_rx_ = last_tx_ = clock_->now();
        router_keys_.clear();
        // The first of the four tasks to return ends the link: the others are cancelled and its
        // error becomes the reason for the loss. They share link_ and the time stamps without
        // locks, since they run on one strand.
        auto result = co_await (reader() || writer() || keep_alive() || lease_watch());
        return_link_closed();
        co_return std::visit([](auto& e) { return std::move(e); }, result);
    }

    void return_link_closed() { link_.link->close(); }

    asio::awaitable<CoreError> reader() {
        // Samples are delivered from within this loop, so a full subscriber queue stops reading
        // for the whole link until there is room. A batch that cannot be decoded ends the link,
        // whereas a frame with an old number is skipped alone.
        while (true) {
            auto batch = co_await link_.link->read_batch();
            if (!batch) co_return batch.error();
            last_rx_ = clock_->now();
            auto messages = wire::decode_batch(*batch);
            if (!messages) co_return messages.error();
            for (auto& message : *messages) {
                if (auto* frame = std::get_if<wire::Frame>(&message)) {
                    if (!accept_sn(frame->reliable, frame->sn)) continue;
                    for (auto& net : frame->messages) co_await handle_network(net);
                } else if (auto* fragment = std::get_if<wire::Fragment>(&message)) {
                    if (auto ok = co_await handle_fragment(*fragment); !ok) co_return ok.error();
                } else if (auto* c = std::get_if<wire::Close>(&message)) {
                    co_return CoreError::zenoh(
                        fmt::format("the router closed the session (close reason: {})", wire::close_reason_name(c->reason)));
                } else if (std::holds_alternative<wire::InitAck>(message) || std::holds_alternative<wire::OpenAck>(message)) {
                    co_return CoreError::zenoh("unexpected handshake message on an open link");
                }
                // Keep-alives and OAM only prove the router is there.
            }
        }
    }

    // Sequence numbers run modulo the negotiated resolution; a frame that does not come
    // after the last one received (a duplicate or a stale one) is dropped.
    bool accept_sn(bool reliable, std::uint64_t sn) {
        auto& last = reliable ? link_.rx_reliable : link_.rx_best_effort;
        // The subtraction wraps, so the distance is right across the end of the range. With an
        // 8-bit mask and 254 as the last number, 1 is at distance 3 and accepted, while 250 is at
        // distance 252, past the half of 128, and dropped as old. Gaps are accepted, and the last
        // number moves to the one received.
        const std::uint64_t distance = (sn - last) & link_.tx.sn_mask;
        const std::uint64_t half = link_.tx.sn_mask / 2 + 1;
        if (distance == 0 || distance >= half) {
            log::debug(kTarget, "zenoh frame with an old sequence number dropped", {log::field("sn", sn)});
            return false;
        }
        last = sn;
        return true;
    }

    // Reliable and best-effort chains are reassembled apart, each with its own sequence.
    asio::awaitable<Status> handle_fragment(wire::Fragment& fragment) {
        auto& chain = fragment.reliable ? link_.reliable_chain : link_.best_effort_chain;
        // Read before accept_sn, which moves the stored number on to this fragment. Taken
        // afterwards, the test for the next number in line would always fail.
        const auto last = fragment.reliable ? link_.rx_reliable : link_.rx_best_effort;
        const bool in_sequence = fragment.sn == ((last + 1) & link_.tx.sn_mask);
        if (!accept_sn(fragment.reliable, fragment.sn)) {
            // A stale or repeated fragment also costs the partial message its chain, since the
            // order it relied on is broken.
            chain.reset();
            co_return Status{};
        }
        auto outcome = chain.add(fragment, in_sequence, link_.fragment_markers, options_.max_message_size);
        if (!outcome.dropped.empty()) {
            refusals_->warn(kTarget, "zenoh fragmented message dropped",
                            {log::field("reason", outcome.dropped),
                             log::field("channel", fragment.reliable ? "reliable" : "best effort"),
                             log::field("sn", fragment.sn)});
        }
        if (!outcome.message) co_return Status{};
        // The finished message can hold several network messages, so it is decoded until the bytes
        // run out. A decoding error is returned and ends the link, unlike a dropped chain, which
        // is only logged.
        wire::Reader r(*outcome.message);
        while (!r.empty()) {
            auto net = wire::decode_network_message(r);
            if (!net) co_return fail(net.error());
            co_await handle_network(*net);
        }
        co_return Status{};
    }

    // Builds the full key from a declared id and a suffix. With id 5 declared as "a/b", scope 5
    // and suffix "/c" give "a/b/c". Scope 0 means the suffix is the whole key. An unknown id gives
    // nullopt, and the caller decides what to do.
    std::optional<std::string> resolve_key(const wire::WireExpr& key) {
        if (key.scope == 0) return key.suffix;
        if (!key.sender_mapping) return std::nullopt;  // we never declare key expressions
        auto it = router_keys_.find(key.scope);
        if (it == router_keys_.end()) return std::nullopt;
        return it->second + key.suffix;
    }

    asio::awaitable<void> handle_network(wire::NetworkMessage& net) {
        if (auto* push = std::get_if<wire::Push>(&net)) {
            if (!push->is_put) co_return;
            auto key = resolve_key(push->key);
            if (!key) {
                refusals_->warn(kTarget, "zenoh sample on an unknown key expression id dropped",
                                {log::field("scope", push->key.scope)});
                co_return;
            }
            // A sample names the one resource it was put on; anything else (a wildcard, a
            // malformed key) is refused before it is matched or handed on.
            if (auto concrete = check_concrete_key(*key); !concrete) {
                refusals_->warn(kTarget, "zenoh sample dropped",
                                {log::field("error", concrete.error().text()), log::field("key_length", key->size())});
                co_return;
            }
            // Collected before any send, because async_send may suspend and an undeclare could
            // then change the map in the middle of the loop. The shared pointers keep the queues
            // alive meanwhile. Plain equality is enough, since declare_subscriber accepts concrete
            // keys only.
            std::vector<std::shared_ptr<SubscriberImpl>> targets;
            for (auto& [id, sub] : subscribers_) {
                if (*key == sub->key_expr()) targets.push_back(sub);
            }
            for (std::size_t i = 0; i < targets.size(); ++i) {
                // The payload is copied for each target but the last, which takes it by move:
                // three subscribers cost two copies, a single one none.
                Sample sample{*key, i + 1 == targets.size() ? std::move(push->payload) : push->payload};
                // While a send waits for a slow subscriber, the reader cannot hear the router, so
                // lease_watch is told not to count that silence. The time stamp is renewed
                // afterwards for the same reason. The send's result is ignored: a queue closed
                // meanwhile just loses the sample.
                delivering_ = true;
                const error_code none;
                co_await targets[i]->channel().async_send(none, std::move(sample), use_tuple);
                delivering_ = false;
                last_rx_ = clock_->now();
            }
        } else if (auto* decl = std::get_if<wire::DeclareKeyExpr>(&net)) {
            // A declared key may itself build on an id declared earlier, so it is resolved now and
            // stored in full. Id 0 is ignored because scope 0 already means that no id is used.
            // Declaring an id again replaces its key.
            auto key = resolve_key(decl->key);
            if (!key || decl->id == 0) co_return;
            if (router_keys_.size() >= kMaxRouterKeys && !router_keys_.contains(decl->id)) {
                refusals_->warn(kTarget, "zenoh router declared too many key expressions; ignoring more");
                co_return;
            }
            router_keys_[decl->id] = std::move(*key);
        } else if (auto* undecl = std::get_if<wire::UndeclareKeyExpr>(&net)) {
            router_keys_.erase(undecl->id);
        } else if (auto* skipped = std::get_if<wire::Skipped>(&net)) {
            log::trace(kTarget, "zenoh message skipped", {log::field("kind", skipped->kind)});
        }
    }

    asio::awaitable<CoreError> writer() {
        while (true) {
            // Tested at every turn, so a ring from close() leads here even if the outbox is empty,
            // and a busy outbox cannot put the closing off.
            if (closing_.load()) co_return co_await say_close();
            if (outbox_.take(tx_buffer_)) {
                // Waiting puts are woken before the write, so they can fill the next batch while
                // this one is on its way.
                room_.cancel();
                if (auto ok = co_await link_.link->write(tx_buffer_); !ok) co_return ok.error();
                last_tx_ = clock_->now();
                Outbox::release_if_large(tx_buffer_);
                continue;
            }
            // Reached only with an empty outbox. Data put between the failed take and this wait is
            // not missed, because its ring stays in the bell's buffer. A leftover ring costs no
            // more than one empty turn.
            auto [ec] = co_await bell_.async_receive(use_tuple);
            if (ec) co_return CoreError::zenoh("session closed");
        }
    }

    // Flushes what is still queued, then tells the router the session ends.
    asio::awaitable<CoreError> say_close() {
        // The outbox is closed before the last take, so nothing can be queued behind the final
        // write. The error returned is what ends run_link; run() then sees the closing flag and
        // stops.
        outbox_.close();
        if (outbox_.take(tx_buffer_)) {
            if (auto ok = co_await link_.link->write(tx_buffer_); !ok) co_return ok.error();
        }
        co_return CoreError::zenoh("session closed");
    }

    Clock::Duration keep_alive_interval() const {
        const auto ours = std::chrono::duration_cast<Clock::Duration>(options_.lease);
        // A quarter of the shorter lease: with 10 s on our side and 8 s on the router's, the
        // interval is 2 s.
        return std::min(ours, link_.router_lease) / 4;
    }

    asio::awaitable<CoreError> keep_alive() {
        const auto interval = keep_alive_interval();
        while (true) {
            if (!co_await clock_->sleep_for(interval)) co_return CoreError::cancelled();
            // Data sent recently counts as a sign of life, so nothing is added then. With a 2 s
            // interval, a write just after one check makes the next check skip, and the keep-alive
            // follows at the one after. The gap stays under 4 s, half the shorter lease.
            if (clock_->now() - last_tx_ >= interval && outbox_.keep_alive() == Outbox::Added::Queued) ring();
        }
    }

    asio::awaitable<CoreError> lease_watch() {
        const auto lease = link_.router_lease;
        // An eighth of the lease keeps the delay in noticing small: a lease of 8 s is checked each
        // second, so silence is found within about 9 s. The floor of 10 ms keeps a very short
        // lease from turning this into a busy loop.
        const auto step = std::max<Clock::Duration>(lease / 8, std::chrono::milliseconds(10));
        while (true) {
            if (!co_await clock_->sleep_for(step)) co_return CoreError::cancelled();
            // Copies of a refusal left out of the log are told of once their minute is over.
            refusals_->flush();
            if (!delivering_ && clock_->now() - last_rx_ >= lease) {
                co_return CoreError::zenoh(fmt::format(
                    "lease expired: nothing heard from the router for {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(lease).count()));
            }
        }
    }

    // Returns with a new open link in link_, or without one when the session is closing; run()
    // tells the two apart by the closing flag. Each try is one full round over the endpoints, with
    // a fresh open timeout.
    asio::awaitable<void> reconnect() {
        const auto lost_at = clock_->now();
        bool warned = false;
        while (!closing_.load()) {
            // The wait comes before the first attempt too. The close signal ends it early, so that
            // closing during a long back-off does not have to sit it out.
            auto result = co_await (wait_close_signal() || clock_->sleep_for(backoff_.next_wait()));
            if (closing_.load() || result.index() == 0) co_return;
            auto ctx = co_await connect_round(clock_->now() + options_.open_timeout);
            if (ctx) {
                link_ = std::move(*ctx);
                link_opened();
                log::info(kTarget, "zenoh link restored", {log::field("endpoint", link_.link->locator().text)});
                co_return;
            }
            // Quiet while the loss may still heal by itself; one warning once it has lasted.
            if (!warned && clock_->now() - lost_at >= kOutageWarning) {
                warned = true;
                log::warn(kTarget, "zenoh link down for more than 30 s; still reconnecting",
                          {log::field("error", ctx.error().text())});
            } else {
                log::info(kTarget, "zenoh reconnect attempt failed", {log::field("error", ctx.error().text())});
            }
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    Config config_;
    SessionOptions options_;
    std::shared_ptr<Clock> clock_;
    wire::Bytes zid_;
    Outbox outbox_;
    ReconnectBackoff backoff_;  // strand-only
    std::shared_ptr<log::RefusalWarnings> refusals_;
    Bell bell_;
    asio::steady_timer room_;  // cancelled whenever the writer takes what waits
    asio::steady_timer close_signal_;
    asio::steady_timer run_done_;

    // Atomic because put() reads it on the caller's thread; the state below is atomic for
    // link_state() in the same way.
    std::atomic<bool> closing_{false};
    std::atomic<LinkState> state_{LinkState::Reconnecting};
    mutable std::mutex router_zid_mutex_;
    std::string router_zid_;

    // Strand-only state.
    bool started_ = false;
    bool finished_ = false;
    bool opening_ = false;         // the first open is under way
    bool open_cancelled_ = false;  // and a stop was asked for meanwhile
    // Replaced as a whole by first_open and reconnect, at times when none of the link's four tasks
    // is running. It still holds the lost link until then.
    LinkContext link_;
    // Set only while an attempt is under way; bounded_attempt clears it whichever way the attempt
    // ends.
    std::shared_ptr<Link> connecting_;
    std::map<std::uint32_t, std::shared_ptr<SubscriberImpl>> subscribers_;
    std::uint32_t next_subscriber_id_ = 1;
    std::map<std::uint16_t, std::string> router_keys_;
    bool delivering_ = false;
    bool declared_on_link_ = false;  // the current link's writer has declared the subscribers
    // The batches being written; it and the outbox's buffer trade places at every write, so
    // that their room is allocated once.
    wire::Bytes tx_buffer_;
    // Also moved forward after each delivery to a subscriber, so it is not strictly the time of
    // the last batch.
    Clock::Instant last_rx_{};
    Clock::Instant last_tx_{};
};

// Once the Core is gone there is no map to leave and no router to tell, so the queue is just
// closed here.
void SubscriberImpl::undeclare() {
    if (auto core = core_.lock()) {
        core->undeclare(id_);
    } else {
        close_queue();
    }
}

// What the user holds. It forwards to the Core and moves the coroutine calls onto the strand, and
// its end closes the session even if the user never calls close().
class SessionHandle final : public Session {
public:
    explicit SessionHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~SessionHandle() override {
        // The last holder letting go closes the session, as an explicit close would.
        asio::co_spawn(core_->strand(), [core = core_]() { return core->close(); }, asio::detached);
    }

    Status put(std::string_view key, std::span<const std::uint8_t> payload) override { return core_->put(key, payload); }

    asio::awaitable<Status> async_put(std::string key, std::vector<std::uint8_t> payload) override {
        // The local copy keeps the Core alive while the operation waits, even if the handle is
        // destroyed meanwhile. The coroutine of the Core does not hold itself.
        auto core = core_;
        auto op = asio::co_spawn(core->strand(), core->async_put(std::move(key), std::move(payload)),
                                 asio::use_awaitable);
        co_return co_await std::move(op);
    }

    asio::awaitable<Result<std::shared_ptr<Subscriber>>> declare_subscriber(std::string key,
                                                                            std::size_t capacity) override {
        // Built before the co_await (the g++ 12 awaiting rule, foundation/blocking.hpp).
        auto core = core_;
        auto op = asio::co_spawn(core->strand(), core->declare_subscriber(std::move(key), capacity), asio::use_awaitable);
        co_return co_await std::move(op);
    }

    asio::awaitable<void> close() override {
        auto core = core_;
        auto op = asio::co_spawn(core->strand(), core->close(), asio::use_awaitable);
        co_await std::move(op);
    }

    LinkState link_state() const override { return core_->state(); }
    std::string zid() const override { return core_->zid_text(); }
    std::string router_zid() const override { return core_->router_zid_text(); }

private:
    std::shared_ptr<Core> core_;
};

// Runs before anything is created. uses_usrpwd relies on the credentials check: with only one of
// the two set, it would silently open without a login.
Status check_config(const Config& config) {
    if (config.mode != "client") return fail(CoreError::zenoh(fmt::format("unsupported mode '{}'", config.mode)));
    if (config.connect_endpoints.empty()) return fail(CoreError::zenoh("no router endpoints configured"));
    if (config.usrpwd_user.has_value() != config.usrpwd_password.has_value()) {
        return fail(CoreError::zenoh("incomplete usrpwd credentials: both username and password are required"));
    }
    return {};
}

}  // namespace

std::string_view link_state_name(LinkState state) {
    switch (state) {
        case LinkState::Up: return "up";
        case LinkState::Reconnecting: return "reconnecting";
        case LinkState::Closed: return "closed";
    }
    // Reached only by a value outside the enumeration.
    return "closed";
}

asio::awaitable<Result<std::shared_ptr<Session>>> Session::open(Config config, SessionOptions options) {
    if (auto ok = check_config(config); !ok) co_return fail(ok.error());
    // Copied out before the options are moved into the Core, as it is needed again to subscribe
    // and unsubscribe.
    const auto cancel = options.cancel;
    if (cancel && cancel->cancelled()) co_return fail(CoreError::cancelled());
    auto zid = random_zid();
    if (!zid) co_return fail(zid.error());
    auto executor = co_await asio::this_coro::executor;
    auto core = std::make_shared<Core>(executor, std::move(config), std::move(options), std::move(*zid));
    // The switch is thrown from any thread; the open in progress is ended on its strand.
    const auto watch = cancel ? cancel->subscribe([weak = std::weak_ptr<Core>(core)] {
        if (auto c = weak.lock()) asio::post(c->strand(), [c] { c->cancel_opening(); });
    })
                              : 0;
    auto op = asio::co_spawn(core->strand(), core->first_open(), asio::use_awaitable);
    auto opened = co_await std::move(op);
    // Removed on success and failure alike, before the result is looked at: the switch concerns
    // the opening and has no say over an open session.
    if (cancel) cancel->unsubscribe(watch);
    if (!opened) co_return fail(opened.error());
    // Started only after a successful open, because run() needs an open link from its first step.
    core->start();
    co_return std::shared_ptr<Session>(std::make_shared<SessionHandle>(core));
}

}  // namespace qelt_core::transport::zenoh
