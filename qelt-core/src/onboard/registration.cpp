/*
 * Talks to the control plane to turn a credential into a device session, to fetch an access token
 * by polling, or to delete a replaced device. The registering flows collect the name and machine
 * facts, post them, and build the session from the configuration, ids and key in the reply. Any
 * failed step ends the flow with its error. Functions that take a client by reference need it to
 * outlive the awaited call, since the coroutine holds only the reference while suspended.
 */
#include "onboard/registration.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "control/requests.hpp"
#include "json/json.hpp"
#include "onboard/device_facts.hpp"
#include "onboard/session_build.hpp"

namespace qelt_core::onboard {

namespace http = transport::http;
using control::ControlClient;

namespace {

// A 2xx reply read as a RegisterResponse becomes the session; `context` names the call in the
// error of a reply without configuration.
Result<session::Session> session_from_reply(control::RegisterResponse reply, std::string_view context,
                                   std::optional<std::string> device_name, const std::string& api_url) {
    // A successful status is not enough: a reply without configuration is an error, and no session
    // is built from it.
    auto config = require_config_blob(std::move(reply.config), context);
    if (!config) return fail(std::move(config.error()));
    return build_session_from_registration(std::move(*config), std::move(reply.device_id), std::move(reply.api_key),
                                           std::move(device_name), std::move(reply.org_id), api_url);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> poll_device_token(const ControlClient& client, std::string device_code,
                                                              std::uint64_t interval, Clock& clock,
                                                              std::function<bool()> still_wanted) {
    const auto start = clock.now();
    for (;;) {
        const auto now = clock.now();
        // A clock that has moved back behind start counts as no time passed, so the poll goes on.
        const auto elapsed = now < start ? Clock::Duration::zero() : now - start;
        // Checked before the pause, so the last request can fall after the limit: at 598 s with an
        // interval of 5 the poll still sleeps and asks at about 603 s.
        if (elapsed > kDevicePollLimit) co_return fail(CoreError::onboarding("authorization timed out"));
        // A grant may ask for no pause at all; a floor keeps the poll from hammering the server.
        co_await clock.sleep_for(std::chrono::seconds(std::max<std::uint64_t>(interval, kDevicePollFloorSecs)));
        // Asked after the pause, so a restart that happens during the sleep is noticed before the
        // next request goes out.
        if (still_wanted && !still_wanted()) co_return fail(CoreError::onboarding(std::string(kSignInRestarted)));

        auto reply = co_await control::request_device_token(client, device_code);
        // A request that yields no reply ends the poll at once; only answers from the server lead
        // to another round.
        if (!reply) co_return fail(std::move(reply.error()));
        const unsigned status = reply->status();
        if (status >= 200 && status <= 299) {
            auto token = co_await control::read_reply_record(*reply, control::parse_token_reply);
            if (!token) co_return fail(std::move(token.error()));
            co_return std::move(token->access_token);
        }
        // Handled before the body is read, because the status alone decides. The increase lasts
        // for the rest of the poll: an interval of 5 becomes 10, then 15 on the next such answer.
        if (status == 429) {
            interval += 5;
            continue;
        }
        auto body = co_await control::read_reply_body(*reply);
        // An unreadable body is treated as empty, so the error can still be built from the status.
        const std::string text = body ? std::move(*body) : std::string();
        const auto refused = [&] { return control::refused_reply_error(status, text); };
        auto document = json::parse_json(text);
        if (!document) co_return fail(refused());
        // The expected shape is {"detail": {"error": "slow_down"}}. Text that is not JSON, a
        // missing code or one that is not a string ends the poll as a plain refusal.
        const json::Value* code_value = document->pointer("/detail/error");
        const json::String* code = code_value ? code_value->as_string() : nullptr;
        if (!code) co_return fail(refused());
        // The interval stays as it is; the pause at the top of the loop spaces the next request.
        if (*code == "authorization_pending") continue;
        if (*code == "slow_down") {
            // Added to the stored interval, not to the floored pause: a grant of 0 sleeps 1 s at
            // first, then 5 s after this.
            interval += 5;
            continue;
        }
        if (*code == "access_denied") co_return fail(CoreError::onboarding("authorization denied"));
        if (*code == "expired_token") co_return fail(CoreError::onboarding("device code expired"));
        // An unknown code is final, so a new kind of refusal does not keep the poll running until
        // the time limit.
        co_return fail(refused());
    }
}

boost::asio::awaitable<Result<std::string>> poll_device_token(const ControlClient& client, std::string device_code,
                                                              std::uint64_t interval) {
    // Without a still_wanted callback, only an answer, an error or the time limit ends this poll.
    co_return co_await poll_device_token(client, std::move(device_code), interval, *system_clock());
}

boost::asio::awaitable<Result<session::Session>> register_with_key(std::string access_token, std::string registration_key,
                                                          std::optional<std::string> device_name) {
    // No identity is passed, since the device does not exist yet; the access token goes with the
    // request instead.
    const ControlClient client = control::new_control_client(co_await boost::asio::this_coro::executor, std::nullopt);
    std::string name = device_name ? std::move(*device_name) : make_default_device_name();
    const json::Value body(json::Object{
        {"device_type", "other"},
        {"metadata", build_device_metadata()},
        {"name", name},
        {"registration_key", std::move(registration_key)},
    });
    auto reply = co_await control::post_registration(client, "/devices/register-with-key", access_token, body);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return session_from_reply(std::move(*reply), "on registration", std::move(name), client.base_url());
}

boost::asio::awaitable<Result<session::Session>> enroll(std::optional<std::string> device_name, std::string fleet_key_argument,
                                               std::filesystem::path data_root) {
    // The key comes first: an unreadable key file then fails before compute_machine_id_hash can
    // store a new machine id and before any request is made.
    auto fleet_key = resolve_fleet_key(fleet_key_argument);
    if (!fleet_key) co_return fail(std::move(fleet_key.error()));
    const ControlClient client = control::new_control_client(co_await boost::asio::this_coro::executor, std::nullopt);
    const std::string fingerprint = compute_machine_id_hash(data_root);
    std::string name = device_name ? std::move(*device_name) : make_default_device_name();
    const json::Value body = merge_device_metadata(json::Value(json::Object{
        {"machine_id_hash", fingerprint},
        {"device_name", name},
        {"hostname", system_host_name()},
    }));
    auto reply = co_await control::post_registration(client, "/devices/enroll", *fleet_key, body);
    if (!reply) co_return fail(std::move(reply.error()));
    // The control plane's name wins over the one sent, unless choose_device_name rejects it. This
    // must come before the reply is moved from in the next statement.
    std::string kept = choose_device_name(reply->device_name, name);
    co_return session_from_reply(std::move(*reply), "on enrollment", std::move(kept), client.base_url());
}

boost::asio::awaitable<Result<session::Session>> register_headless(const ControlClient& client, std::string registration_key,
                                                          std::optional<std::string> device_name,
                                                          std::filesystem::path data_root) {
    std::string name = device_name ? std::move(*device_name) : make_default_device_name();
    json::Object fields{
        {"device_type", "other"},
        {"hostname", system_host_name()},
        {"machine_id_hash", compute_machine_id_hash(data_root)},
    };
    // An explicitly empty name is left out of the request; a missing one has already been replaced
    // by the default.
    if (!name.empty()) fields.insert_or_assign("device_name", name);
    const json::Value body = merge_device_metadata(json::Value(std::move(fields)));
    auto reply = co_await control::post_registration(client, "/devices/headless/register-with-reg-key",
                                                     registration_key, body);
    if (!reply) co_return fail(std::move(reply.error()));
    std::string kept = choose_device_name(reply->device_name, name);
    co_return session_from_reply(std::move(*reply), "on registration", std::move(kept), client.base_url());
}

boost::asio::awaitable<Result<session::Session>> activate_with_key(const ControlClient& client, std::string device_id,
                                                          std::string registration_key) {
    auto reply = co_await control::post_activation(client, device_id, registration_key);
    if (!reply) co_return fail(std::move(reply.error()));
    auto config = require_config_blob(std::move(reply->config), "on activation");
    if (!config) co_return fail(std::move(config.error()));
    // device_id is moved only here, after the request that needed it has finished.
    co_return build_session_from_registration(std::move(*config), std::move(device_id), std::move(reply->api_key),
                                              std::nullopt, std::move(reply->org_id), client.base_url());
}

boost::asio::awaitable<Result<session::Session>> activate_with_key(std::string device_id, std::string registration_key) {
    const ControlClient client = control::new_control_client(co_await boost::asio::this_coro::executor, std::nullopt);
    // Awaited here instead of handing the awaitable back, because the inner coroutine refers to
    // the client in this frame.
    co_return co_await activate_with_key(client, std::move(device_id), std::move(registration_key));
}

// Takes the session by value so that its identity can be moved into the client, which then acts as
// the old device and not as its replacement.
boost::asio::awaitable<Status> deregister_previous_device(session::Session previous) {
    const ControlClient client =
        control::new_control_client(co_await boost::asio::this_coro::executor, std::move(previous.identity));
    co_return co_await control::deregister_device(client);
}

}  // namespace qelt_core::onboard
