#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "foundation/clock.hpp"
#include "json/value.hpp"
#include "routing/placement.hpp"
#include "serve/api.hpp"
#include "serve/request_fields.hpp"
#include "serve/serve_sample.hpp"
#include "serve/tap.hpp"
#include "serve/upstream_client.hpp"
#include "transport/http/request.hpp"
#include "transport/http/response.hpp"

// The request one placement sends upstream (this device's engine, a peer's gateway or a
// cloud provider), and the client replies made from upstream replies.
namespace qelt_core::serve {

inline constexpr std::string_view kForwardTarget = "qelt_core::serve::forward";
inline constexpr std::size_t kErrorBodyLimit = 65536;
inline constexpr std::string_view kDeviceCredentialHeader = "x-ulmex-device-credential";
inline constexpr std::string_view kPeerGateHeader = "x-ulmex-peer-gate";

// The client request as every attempt forwards it; the body is shared, never copied. Its
// texts are the client request's own (and the device credential the caller holds), pointed
// at while the request is forwarded.
struct ForwardRequest {
    std::string_view path;  // without the query
    std::optional<std::string_view> device_credential;
    std::optional<std::string_view> content_type;
    std::optional<std::string_view> authorization;
    std::string method;
    std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
};

// An upstream reply held in memory: a failure, or one relayed as it is.
struct BufferedReply {
    unsigned status = 0;
    std::optional<std::string> content_type;
    std::string body;  // at most kErrorBodyLimit bytes
};

struct UpstreamCall {
    transport::http::Request request;
    std::optional<UsageContext> usage;
    std::string location;  // "local", "peer" or the provider's name
};

// Builds the request of one placement; it never fails here: a request that cannot be made
// (a bad endpoint, a header with forbidden bytes) fails when sent. Local and peer requests go
// to the path as received, straight past any proxy; a peer gets this device's credential and
// never the client's Authorization. A cloud request loses a leading "/v1" (the provider's base
// has its own), carries the placement's key and the provider's extra header, and has the
// body's "model" replaced by the placement's when the body is a JSON object. No request
// follows redirects.
// Provider name to the API base used instead of the built-in one (tests put a fake there).
using ProviderBases = std::map<std::string, std::string, std::less<>>;

UpstreamCall forward_upstream(const ForwardRequest& request, const json::Value* body, const routing::Upstream& upstream,
                              const std::shared_ptr<ServeSampleChannel>& usage_sender,
                              const ProviderBases* provider_bases = nullptr);
// The same with the body's fields read beforehand: `fields` none for a body that is not
// JSON, `body` needed only for a cloud placement (whose request carries its own model).
UpstreamCall forward_upstream(const ForwardRequest& request, const RequestFields* fields, const json::Value* body,
                              const routing::Upstream& upstream, const std::shared_ptr<ServeSampleChannel>& usage_sender,
                              const ProviderBases* provider_bases = nullptr);

// The request of a local or peer placement for the loop's own client (UpstreamClient): what it
// sends is borrowed from the forwarded request, but for its URL, which a call of the usual
// length keeps within itself. The same request as forward_upstream would build.
struct PlainCall {
    boost::container::small_vector<char, 128> url;
    boost::container::static_vector<UpstreamHeader, 3> headers;
    bool resend_allowed = false;
    std::optional<UsageContext> usage;
    std::string location;  // "local" or "peer"

    // Points into the call and into `forwarded`, which must both stay where they are.
    UpstreamRequest request(const ForwardRequest& forwarded) const;
};

// None for a cloud placement and for a peer not reached over plain HTTP.
std::optional<PlainCall> plain_upstream(const ForwardRequest& request, const RequestFields* fields,
                                        const routing::Upstream& upstream,
                                        const std::shared_ptr<ServeSampleChannel>& usage_sender);

// Characters (not bytes) of the string "content" of each message and of a string "prompt".
std::uint64_t prompt_char_count(const json::Value& body);

// At most `limit` bytes of the body; a read error only shortens it.
boost::asio::awaitable<std::string> read_capped_body(UpstreamReply& reply, std::size_t limit);

// The reply as it was buffered: its status, Content-Type and body, no other upstream header.
ApiReply relay_upstream_reply(BufferedReply reply);

// The upstream's status and Content-Type with its body relayed piece by piece as the client
// reads it, through the response tap when there is a usage context.
ApiReply stream_upstream_reply(UpstreamReply reply, Clock::Instant started_at,
                               Clock::WallTime requested_at, std::optional<UsageContext> usage, std::string location,
                               std::shared_ptr<const Clock> clock);

// 503 with x-ulmex-peer-gate: "model-not-offered": a peer asked for a model this device does
// not offer.
ApiReply reply_model_not_offered();

}  // namespace qelt_core::serve
