#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "control/latest.hpp"
#include "control/replies.hpp"
#include "foundation/error.hpp"
#include "json/value.hpp"

// The single requests of the control-plane API. Each builds its URL (nothing is sent when
// that fails), authorises the request, sends it, checks the status and reads the reply record.
namespace qelt_core::control {

inline constexpr std::chrono::seconds kDeregisterTimeout{60};
inline constexpr std::string_view kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// GET {base}/agent/{id}/available-models with the device's key.
boost::asio::awaitable<Result<Listing>> fetch_available_models(const ControlClient& client);

// One authorised DELETE of `url` with its own time limit; the reply whatever its status.
boost::asio::awaitable<Result<Reply>> send_deregister_request(const ControlClient& client, std::string url,
                                                              std::chrono::milliseconds timeout);

// Deletes the device on the control plane. A request that got no reply is tried once more at
// once; 200 to 299, 401 and 404 mean the device is gone.
boost::asio::awaitable<Status> deregister_device(const ControlClient& client);

// The control plane's latest agent version, whichever it is (update::check_latest_version
// decides whether it is newer). The URL is QELT_VERSION_CHECK_URL, else
// "{base}/devices/agent/latest-version"; no key is sent.
boost::asio::awaitable<Result<Latest>> fetch_latest_version(const ControlClient& client);

// PUT {base}/agent/{id}/status {"status":"offline","agent_version":"2.0.0"} with the device's key.
boost::asio::awaitable<Status> mark_device_offline(const ControlClient& client);

// POST {base}/auth/device/code with {} and no credential.
boost::asio::awaitable<Result<DeviceCodeGrant>> request_device_code(const ControlClient& client);

// POST {base}/auth/device/token {"device_code","grant_type"} with no credential: the reply
// whatever its status, for the polling loop to judge.
boost::asio::awaitable<Result<Reply>> request_device_token(const ControlClient& client, const std::string& device_code);

// POST {base}/devices/registration-keys {"registration_source":"onboarding_wizard","ttl_hours":1}
// with the user's access token; the minted one-hour registration key.
boost::asio::awaitable<Result<std::string>> mint_registration_key(const ControlClient& client,
                                                                  const std::string& access_token);

// POST {base}{path} with a JSON body and, when given, "Authorization: Bearer <credential>";
// the reply read as a RegisterResponse. Serves the registration, enrolment and headless
// registration calls, which differ only in path, credential and body.
boost::asio::awaitable<Result<RegisterResponse>> post_registration(const ControlClient& client, std::string_view path,
                                                                   const std::string& credential,
                                                                   const json::Value& body);

// POST {base}/agent/activate-with-key {"device_id","device_type":"edge_device","registration_key"}
// with no credential.
boost::asio::awaitable<Result<ActivateResponse>> post_activation(const ControlClient& client,
                                                                 const std::string& device_id,
                                                                 const std::string& registration_key);

// GET {base}/agent/{id}{suffix} with the device's key: the reply whatever its status, for the
// refresh tasks, which give 403, 404 and 503 their own meanings.
boost::asio::awaitable<Result<Reply>> get_device_resource(const ControlClient& client, std::string_view suffix);

}  // namespace qelt_core::control
