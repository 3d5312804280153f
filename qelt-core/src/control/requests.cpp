/*
 * Performs the single HTTP calls to the control plane as coroutines. Device calls get their URL
 * from build_agent_url and their key from authorize_request, and either failure ends the call
 * before anything is sent. Onboarding calls build the URL from base_url and carry a bearer token,
 * a key in the body or no credential. Calls that want a record end in fetch_record with a parser
 * from replies, while those whose caller must judge the status return the raw Reply. Arguments
 * taken by reference or view are not copied into the coroutine, so they must live until the
 * awaited call ends.
 */
#include "control/requests.hpp"

#include <fmt/format.h>

#include "control/latest.hpp"
#include "control/percent_encode.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"
#include "json/json.hpp"
#include "transport/messages.hpp"

namespace qelt_core::control {

namespace http = transport::http;

namespace {

// Serialises the body at once, so the request does not refer to the caller's JSON value
// afterwards.
http::Request json_post(std::string url, const json::Value& body) {
    http::Request request("POST", std::move(url));
    request.json_body(json::to_compact_json(body));
    return request;
}

}  // namespace

boost::asio::awaitable<Result<Listing>> fetch_available_models(const ControlClient& client) {
    auto url = build_agent_url(client, "/available-models");
    if (!url) co_return fail(std::move(url.error()));
    http::Request request("GET", std::move(*url));
    if (auto authorized = authorize_request(client, request); !authorized) co_return fail(std::move(authorized.error()));
    co_return co_await fetch_record(client, std::move(request), parse_listing_reply);
}

// Any status counts as a reply here; an error means that authorisation or sending failed.
// deregister_device relies on this difference to decide whether to retry.
boost::asio::awaitable<Result<Reply>> send_deregister_request(const ControlClient& client, std::string url,
                                                              std::chrono::milliseconds timeout) {
    http::Request request("DELETE", std::move(url));
    if (auto authorized = authorize_request(client, request); !authorized) co_return fail(std::move(authorized.error()));
    request.timeout = timeout;
    co_return co_await send_request(client, std::move(request));
}

boost::asio::awaitable<Status> deregister_device(const ControlClient& client) {
    // The empty suffix addresses the device itself and not one of its resources.
    auto url = build_agent_url(client, "");
    if (!url) co_return fail(std::move(url.error()));
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeregisterTimeout);
    // The URL is copied, not moved, because the second attempt needs it again.
    auto reply = co_await send_deregister_request(client, *url, timeout);
    if (!reply) {
        // A device that is not onboarded gets its error back at once, with neither a warning nor a
        // second attempt.
        if (reply.error().kind() == ErrorKind::NotOnboarded) co_return fail(std::move(reply.error()));
        log::warn(kControlTarget, "deregister failed; retrying once", {log::field("error", reply.error().text())});
        // Repeating the DELETE does no harm: if the first one took effect and only its reply was
        // lost, the second may be answered 401 or 404, which counts as success below. Each attempt
        // has its own limit of 60000 ms, so both together can take about two minutes.
        reply = co_await send_deregister_request(client, *url, timeout);
        if (!reply) co_return fail(std::move(reply.error()));
    }
    // Read before the reply is moved into read_error_body.
    const unsigned status = reply->status();
    // A refusal such as 403 or 500 is a reply, so it is returned as an error without a retry.
    if ((status >= 200 && status <= 299) || status == 401 || status == 404) co_return Status{};
    co_return fail(co_await read_error_body(std::move(*reply)));
}

// authorize_request is left out on purpose of the contract: the URL can be replaced by a setting,
// and the device's key must not go to that host.
boost::asio::awaitable<Result<Latest>> fetch_latest_version(const ControlClient& client) {
    http::Request request("GET", version_check_url(client.base_url()));
    co_return co_await fetch_record(client, std::move(request), control::parse_latest);
}

boost::asio::awaitable<Status> mark_device_offline(const ControlClient& client) {
    auto url = build_agent_url(client, "/status");
    if (!url) co_return fail(std::move(url.error()));
    http::Request request("PUT", std::move(*url));
    if (auto authorized = authorize_request(client, request); !authorized) co_return fail(std::move(authorized.error()));
    std::string body;
    body.reserve(128);
    // Appends the JSON text to body, with QELT_VERSION as the agent version.
    transport::write_lifecycle_message(transport::LifecycleMessage{"offline", QELT_VERSION}, body);
    request.json_body(std::move(body));
    auto reply = co_await send_request(client, std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    // A reply alone is not success: a refused status becomes an error here, and the content of an
    // accepted reply is dropped.
    auto accepted = co_await check_response_status(std::move(*reply));
    if (!accepted) co_return fail(std::move(accepted.error()));
    co_return Status{};
}

boost::asio::awaitable<Result<DeviceCodeGrant>> request_device_code(const ControlClient& client) {
    // An explicit empty object makes the body "{}"; a default JSON value would not state an
    // object.
    auto request = json_post(fmt::format("{}/auth/device/code", client.base_url()), json::Value(json::Object{}));
    co_return co_await fetch_record(client, std::move(request), parse_device_code_grant);
}

// The reply is not parsed here, because during polling a refusal can simply mean that the user has
// not approved yet.
boost::asio::awaitable<Result<Reply>> request_device_token(const ControlClient& client, const std::string& device_code) {
    const json::Value body(json::Object{{"device_code", device_code}, {"grant_type", kDeviceCodeGrantType}});
    co_return co_await send_request(client, json_post(fmt::format("{}/auth/device/token", client.base_url()), body));
}

boost::asio::awaitable<Result<std::string>> mint_registration_key(const ControlClient& client,
                                                                  const std::string& access_token) {
    const json::Value body(json::Object{{"registration_source", "onboarding_wizard"}, {"ttl_hours", 1}});
    auto request = json_post(fmt::format("{}/devices/registration-keys", client.base_url()), body);
    // The user's access token authorises this call, as the device has no key of its own yet.
    request.bearer(access_token);
    auto minted = co_await fetch_record(client, std::move(request), parse_minted_reply);
    if (!minted) co_return fail(std::move(minted.error()));
    co_return std::move(minted->registration_key);
}

// The path is joined to the base URL as it stands, so it must begin with a slash.
boost::asio::awaitable<Result<RegisterResponse>> post_registration(const ControlClient& client, std::string_view path,
                                                                   const std::string& credential,
                                                                   const json::Value& body) {
    auto request = json_post(fmt::format("{}{}", client.base_url(), path), body);
    request.bearer(credential);
    co_return co_await fetch_record(client, std::move(request), parse_register_response);
}

// No bearer header is set: the registration key inside the body is what proves the right to
// activate.
boost::asio::awaitable<Result<ActivateResponse>> post_activation(const ControlClient& client,
                                                                 const std::string& device_id,
                                                                 const std::string& registration_key) {
    const json::Value body(json::Object{
        {"device_id", device_id}, {"device_type", "edge_device"}, {"registration_key", registration_key}});
    auto request = json_post(fmt::format("{}/agent/activate-with-key", client.base_url()), body);
    co_return co_await fetch_record(client, std::move(request), parse_activate_response);
}

// The suffix follows the device's path, as "/status" does in mark_device_offline. The status is
// left unchecked, so a caller must look at it before using the body.
boost::asio::awaitable<Result<Reply>> get_device_resource(const ControlClient& client, std::string_view suffix) {
    auto url = build_agent_url(client, suffix);
    if (!url) co_return fail(std::move(url.error()));
    http::Request request("GET", std::move(*url));
    if (auto authorized = authorize_request(client, request); !authorized) co_return fail(std::move(authorized.error()));
    co_return co_await send_request(client, std::move(request));
}

}  // namespace qelt_core::control
