#include "serve/forward.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>
#include <variant>

#include "foundation/log.hpp"
#include "json/json.hpp"
#include "routing/compact.hpp"
#include "serve/local_user.hpp"
#include "serve/readiness_reply.hpp"
#include "serve/upstream.hpp"

namespace qelt_core::serve {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = transport::http;
using routing::FailureClass;

constexpr std::chrono::milliseconds kPassPause{200};
// A model list bigger than this is not a model list.
constexpr std::size_t kModelListLimit = 4 * 1024 * 1024;

struct Relayed {
    BufferedReply reply;
};
struct Failed {
    std::optional<BufferedReply> reply;
    bool count = true;
    FailureClass failure_class = FailureClass::Outage;
};
using AttemptOutcome = std::variant<Relayed, Failed>;

enum class UpstreamKind { Local, Peer, Cloud };

UpstreamKind kind_of(const routing::Upstream& upstream) {
    if (std::holds_alternative<routing::LocalUpstream>(upstream)) return UpstreamKind::Local;
    if (std::holds_alternative<routing::PeerUpstream>(upstream)) return UpstreamKind::Peer;
    return UpstreamKind::Cloud;
}

std::string_view location_of(const routing::Placement& placement) {
    if (const auto* cloud = std::get_if<routing::CloudUpstream>(&placement.upstream)) return cloud->provider->name;
    return kind_of(placement.upstream) == UpstreamKind::Peer ? "peer" : "local";
}

FailureClass class_of_status(unsigned status, UpstreamKind kind, bool peer_gate) {
    if (kind == UpstreamKind::Peer && status == 503 && peer_gate) return FailureClass::PeerModelNotOffered;
    if (status == 401 || status == 403) return FailureClass::Auth;
    if (status == 404) return FailureClass::ModelNotFound;
    return FailureClass::Outage;
}

asio::awaitable<BufferedReply> buffer_reply(UpstreamReply& reply) {
    BufferedReply buffered{reply.status(), std::nullopt, {}};
    if (const auto type = reply.header("Content-Type")) buffered.content_type = std::string(*type);
    buffered.body = co_await read_capped_body(reply, kErrorBodyLimit);
    co_return buffered;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Sorts an upstream reply other than a success into relayed or failed, by status and kind of
// upstream.
asio::awaitable<AttemptOutcome> classify(UpstreamReply reply, UpstreamKind kind) {
    const unsigned status = reply.status();
    const bool peer_gate = reply.header(kPeerGateHeader).has_value();
    const bool server_error = status >= 500 && status <= 599;
    const bool refusal = status == 401 || status == 403 || status == 404 || status == 408 || status == 429;
    const bool cloud = kind == UpstreamKind::Cloud;
    // Awaited into a local first, not inside the braced result (the g++ 12 awaiting rule,
    // foundation/blocking.hpp).
    BufferedReply buffered = co_await buffer_reply(reply);
    if (!server_error && !refusal && !(cloud && status == 402)) co_return Relayed{std::move(buffered)};
    co_return Failed{std::move(buffered), server_error || cloud, class_of_status(status, kind, peer_gate)};
}

// A remote client sees only the models this device offers to its peers.
asio::awaitable<ApiReply> offered_model_list(UpstreamReply reply, const SharedNames& offered) {
    const std::string body = co_await read_capped_body(reply, kModelListLimit);
    json::Value::Array kept;
    if (auto parsed = json::parse_json(body); parsed && parsed->find("data") && parsed->find("data")->as_array()) {
        for (auto& model : *parsed->find("data")->as_array()) {
            const auto* id = model.find("id");
            if (id && id->as_string() && offered && offered->contains(*id->as_string())) kept.push_back(std::move(model));
        }
    }
    json::Object list{{"object", json::Value("list")}, {"data", json::Value(std::move(kept))}};
    co_return json_reply(reply.status(), json::to_compact_json(json::Value(std::move(list))));
}

std::vector<routing::Placement> keep_local_placements(std::vector<routing::Placement> placements) {
    std::erase_if(placements, [](const routing::Placement& placement) {
        return kind_of(placement.upstream) != UpstreamKind::Local;
    });
    return placements;
}

class Forwarding {
public:
    Forwarding(ApiRequest& request, ServeContext context, const ForwardRoute& route)
        : request_(request), context_(std::move(context)), route_(route) {}


    class Hold;
    // The state is held apart from the frame of its run, which then stays within what asio
    // recycles.
    static asio::awaitable<ApiReply> run(Hold hold);

private:
    // The placements the request may go to; false when it is answered at once (answer_).
    bool plan();
    // The request read and checked for forwarding; false when it is answered at once.
    bool admit_request();
    // The reply when no placement answered.
    ApiReply unanswered_reply();
    // The reply made (answer_) as the client gets it, to be moved out.
    ApiReply&& finished() {
        if (context_.cors) routing::add_cors_headers(*context_.cors, answer_->headers);
        return std::move(*answer_);
    }

    // The client request in the form every attempt sends, once its body is read; a reply when
    // it cannot be had.
    std::optional<ApiReply> take_request(BodyRead read, bool document) {
        forward_.method = request_.method;
        forward_.path = request_.path();
        forward_.content_type = first_header(request_.headers, bhttp::field::content_type);
        forward_.authorization = first_header(request_.headers, bhttp::field::authorization);
        if (!read.body) return body_failure_reply(read.failure);
        if (!read.body->empty()) {
            if (!document) {
                fields_ = scan_request_fields(*read.body);
            } else if (auto parsed = json::parse_json(*read.body)) {
                json_ = std::move(*parsed);
                fields_ = request_fields(*json_);
            }
        }
        // Pointed at, not owned: a request that goes through the loop's own client sends it
        // before its forwarding ends; one handed to libcurl gets it to own (own_body()).
        body_ = std::move(*read.body);
        forward_.body = std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), &body_);
        body_borrowed_ = true;
        return std::nullopt;
    }

    // The body in a place of its own, for a request that may outlive the forwarding.
    void own_body() {
        if (!body_borrowed_) return;
        forward_.body = std::make_shared<const std::string>(std::move(body_));
        body_borrowed_ = false;
    }

    // Whether the placement is tried; if so, its call is made ready and its times taken.
    bool ready_for(const routing::Placement& placement) {
        kind_ = kind_of(placement.upstream);
        if (!ready_to_send(placement, kind_)) return false;
        requested_at_ = route_.clock->wall_now();
        started_at_ = route_.clock->now();
        sent_any_ = true;
        return true;
    }

    // The reply when what the placement sent back streams to the client as it is: the common
    // way, decided without a frame of its own; what else a sent attempt comes to is settled.
    bool streams_at_once(const routing::Placement& placement) {
        auto& sent = *sent_;
        if (!sent || !is_success(sent->status()) || (context_.remote && forward_.path == "/v1/models")) return false;
        served(placement);
        answer_.emplace(stream_upstream_reply(std::move(*sent), started_at_, requested_at_, std::move(usage()),
                                              std::move(location()), route_.clock));
        return true;
    }

    // Whether the placement is tried; if so, its call is made ready in call_.
    bool ready_to_send(const routing::Placement& placement, UpstreamKind kind) {
        key_ = routing::placement_key(placement);
        const std::string_view location = location_of(placement);
        if (kind == UpstreamKind::Local && local_engine_unready(routing::local_engine_phase(*route_.breaker))) {
            // Not sent: a starting or failed engine would hold the client or answer nothing.
            local_unready_ = routing::local_engine_state(*route_.breaker);
            return false;
        }
        if (!routing::allow_destination(*route_.breaker, key_)) {
            log::debug(kForwardTarget, "breaker open; skipping", {log::field("placement", location)});
            breaker_refused_ = true;
            return false;
        }
        if (kind == UpstreamKind::Peer && !forward_.device_credential) {
            log::debug(kForwardTarget, "no device credential held; skipping peer", {log::field("placement", location)});
            return false;
        }
        const RequestFields* fields = fields_ ? &*fields_ : nullptr;
        call_.reset();
        plain_.reset();
        // Local engines and peers through the loop's own client, in a request that borrows what
        // it sends; cloud providers (and a peer reached over TLS) through libcurl.
        if (route_.upstream_client && kind != UpstreamKind::Cloud) {
            plain_ = plain_upstream(forward_, fields, placement.upstream, route_.usage_sender);
        }
        if (!plain_) {
            own_body();
            call_.emplace(forward_upstream(forward_, fields, json_ ? &*json_ : nullptr, placement.upstream,
                                           route_.usage_sender, route_.provider_bases.get()));
        }
        if (auto& accounted = usage()) accounted->outbox = route_.sample_outbox;
        return true;
    }

    // The usage context and the location of the call made ready, whichever client it goes by.
    std::optional<UsageContext>& usage() { return plain_ ? plain_->usage : call_->usage; }
    std::string& location() { return plain_ ? plain_->location : call_->location; }

    void served(const routing::Placement& placement) {
        routing::record_destination_success(*route_.breaker, key_);
        if (log::enabled(log::Level::Debug, kForwardTarget)) {
            log::debug(kForwardTarget, "served", {log::field("placement", location_of(placement))});
        }
    }

    // What a sent attempt comes to other than a reply that streams to the client as it is:
    // a remote client's model list, a relayed reply, or a failure to count.
    asio::awaitable<bool> settle(const routing::Placement& placement, UpstreamKind kind, Clock::Instant started_at) {
        auto& sent = *sent_;
        const std::string_view location = location_of(placement);
        if (sent && is_success(sent->status())) {
            served(placement);
            ApiReply list = co_await offered_model_list(std::move(*sent), context_.offered_models);
            answer_.emplace(std::move(list));
            co_return true;
        }
        AttemptOutcome outcome = Failed{std::nullopt, true, kind == UpstreamKind::Peer ? FailureClass::PeerOffline : FailureClass::Outage};
        if (sent) {
            outcome = co_await classify(std::move(*sent), kind);
        } else {
            log::debug(kForwardTarget, "upstream not reachable", {log::field("error", sent.error().text())});
        }
        if (auto* relayed = std::get_if<Relayed>(&outcome)) {
            routing::record_destination_success(*route_.breaker, key_);
            answer_.emplace(relay_upstream_reply(std::move(relayed->reply)));
            co_return true;
        }
        auto& failed = std::get<Failed>(outcome);
        if (!sent && sent.error().kind() == ErrorKind::Cancelled) {
            // The client went away (or the gateway is stopping) before the reply: the
            // destination is not to blame, and a burst of clients leaving at once must not
            // open its breaker for everyone else.
            co_return false;
        }
        if (failed.count) {
            routing::record_destination_failure(*route_.breaker, key_, placement.destination, placement.rule_id,
                                                failed.failure_class, started_at);
        } else {
            routing::record_destination_success(*route_.breaker, key_);
        }
        log::debug(kForwardTarget, "advancing", {log::field("placement", location), log::field("count", failed.count)});
        if (failed.reply) last_failed_ = std::move(failed.reply);
        co_return false;
    }

    // The call made ready, through the loop's own client awaited without a frame between, or
    // through libcurl.
    asio::awaitable<Result<UpstreamReply>> send() {
        if (plain_) {
            plain_request_ = plain_->request(forward_);
            return route_.upstream_client->send(plain_request_);
        }
        return send_through_curl(std::move(call_->request));
    }

    asio::awaitable<Result<UpstreamReply>> send_through_curl(http::Request request) {
        http::Client client = route_.http_client;
        auto streamed = co_await client.stream(std::move(request));
        if (!streamed) co_return fail(std::move(streamed.error()));
        co_return UpstreamReply(std::move(*streamed));
    }

    ApiRequest& request_;
    ServeContext context_;
    const ForwardRoute& route_;
    // Its body is set once the request is read, rather than made empty first.
    ForwardRequest forward_{.body = nullptr};
    std::vector<routing::Placement> placements_;
    std::optional<BodyRead> read_;  // the body as the connection handed it over
    std::optional<ApiReply> answer_;  // the reply, once there is one
    std::string body_;
    // forward_.body points at body_ without owning it.
    bool body_borrowed_ = false;
    std::optional<json::Value> json_;  // built only where the body is rewritten
    std::optional<RequestFields> fields_;
    std::optional<BufferedReply> last_failed_;
    // The attempt under way: its placement's breaker key, what it sends and what it got back.
    std::string key_;
    std::optional<UpstreamCall> call_;
    std::optional<PlainCall> plain_;
    UpstreamRequest plain_request_;  // what plain_ sends, while it is sent
    std::optional<Result<UpstreamReply>> sent_;
    UpstreamKind kind_ = UpstreamKind::Local;
    Clock::WallTime requested_at_{};
    Clock::Instant started_at_{};
    std::optional<routing::LocalEngineState> local_unready_;
    bool breaker_refused_ = false;
    bool sent_any_ = false;

    std::optional<std::string_view> requested_model() const {
        if (fields_ && fields_->model) return std::string_view(*fields_->model);
        if (!json_) return std::nullopt;
        const auto* model = json_->find("model");
        if (!model || !model->as_string()) return std::nullopt;
        return std::string_view(*model->as_string());
    }
};

// Owns a forwarding's state: in the request's room where it has one, else on the heap.
class Forwarding::Hold {
public:
    Hold(ApiRequest& request, ServeContext context, const ForwardRoute& route) {
        HandlerRoom* room = request.room;
        void* memory = room ? room->take(sizeof(Forwarding), alignof(Forwarding)) : nullptr;
        if (memory) {
            room_ = room;
        } else {
            memory = ::operator new(sizeof(Forwarding));
        }
        state_ = new (memory) Forwarding(request, std::move(context), route);
    }
    Hold(Hold&& other) noexcept : state_(std::exchange(other.state_, nullptr)), room_(other.room_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
        if (!state_) return;
        // Nothing sent or relayed points at the body once the forwarding is done.
        if (HandlerRoom* room = state_->request_.room) room->keep_body(std::move(state_->body_));
        state_->~Forwarding();
        if (room_) {
            room_->give(state_);
        } else {
            ::operator delete(state_);
        }
    }

    Forwarding& operator*() const { return *state_; }

private:
    Forwarding* state_ = nullptr;
    HandlerRoom* room_ = nullptr;
};

static_assert(sizeof(Forwarding) <= HandlerRoom::kSize, "a forwarding's state fits the room a connection keeps for it");

bool Forwarding::plan() {
    auto planned = routing::plan_placements(*context_.routes, *context_.router,
                                            context_.signals ? *context_.signals : routing::SignalSnapshot{},
                                            route_.clock->now());
    if (!planned) {
        log::warn(kServeTarget, "no allowed placement; refusing request", {log::field("reason", planned.error().text())});
        answer_.emplace(error_reply(403, "the routing policy allows no placement for this request", "permission_error"));
        return false;
    }
    placements_ = std::move(*planned);
    if (context_.remote || context_.local_engine_only) placements_ = keep_local_placements(std::move(placements_));
    if (placements_.empty()) {
        answer_.emplace(context_.local_engine_only
                            ? foreign_user_reply()
                            : error_reply(503, "no placement can serve this request", "server_error", "no_placement"));
        return false;
    }
    return true;
}

bool Forwarding::admit_request() {
    // The document is built only where the body is rewritten (a compaction, a cloud
    // placement's model); elsewhere what routing and accounting need is read off the text.
    const bool compacting = route_.compact_tool_output;
    const bool document = compacting || std::any_of(placements_.begin(), placements_.end(), [](const auto& placement) {
                              return kind_of(placement.upstream) == UpstreamKind::Cloud;
                          });
    if (auto refused = take_request(std::move(*read_), document)) {
        answer_.emplace(std::move(*refused));
        return false;
    }
    if (context_.remote && route_.kind == RouteKind::Completion &&
        !(fields_ && fields_->model && context_.offered_models && !context_.offered_models->empty() &&
          context_.offered_models->contains(*fields_->model))) {
        answer_.emplace(reply_model_not_offered());
        return false;
    }
    if (json_ && compacting) {
        if (auto compacted = routing::compact_chat_request(*json_, forward_.body->size())) {
            json_ = std::move(compacted->body);
            forward_.body = std::make_shared<const std::string>(std::move(compacted->bytes));
            body_borrowed_ = false;
            fields_ = request_fields(*json_);
        }
    }
    forward_.device_credential = context_.device_credential;
    return true;
}

ApiReply Forwarding::unanswered_reply() {
    if (last_failed_) return relay_upstream_reply(std::move(*last_failed_));
    if (local_unready_) return readiness_reply(*local_unready_, requested_model(), route_.clock->now());
    if (breaker_refused_) return breaker_open_reply();
    return no_upstream_reply();
}

// What is not awaited is done in plain functions of the state, and every reply made there is
// kept in it: this frame then stays within what asio recycles.
asio::awaitable<ApiReply> Forwarding::run(Hold hold) {
    Forwarding& self = *hold;
    if (!self.plan()) co_return self.finished();
    // A body the connection holds whole already is taken without a wait.
    if (self.request_.body_at_hand) self.read_ = self.request_.body_at_hand();
    if (!self.read_) self.read_.emplace(co_await self.request_.read_body());
    if (!self.admit_request()) co_return self.finished();

    const unsigned passes = self.route_.kind == RouteKind::Completion ? 2 : 1;
    for (unsigned pass = 0; pass < passes; ++pass) {
        if (pass > 0) co_await self.route_.clock->sleep_for(kPassPause * pass);
        // One placement after the other: skipped, or sent and sorted, until one answers. Only
        // the send is awaited on the way of a reply that streams.
        for (const auto& placement : self.placements_) {
            if (!self.ready_for(placement)) continue;
            self.sent_.emplace(co_await self.send());
            if (self.streams_at_once(placement) || co_await self.settle(placement, self.kind_, self.started_at_)) {
                co_return self.finished();
            }
        }
        // Nothing was sent (every placement refused at once): another pass would only
        // make the client wait for the same answer.
        if (!self.sent_any_) break;
    }
    self.answer_.emplace(self.unanswered_reply());
    co_return self.finished();
}

}  // namespace

asio::awaitable<ApiReply> forward_request(ApiRequest& request, ServeContext context, const ForwardRoute& route) {
    return Forwarding::run(Forwarding::Hold(request, std::move(context), route));
}

}  // namespace qelt_core::serve
