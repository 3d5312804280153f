#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "control/replies.hpp"
#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "session/session_record.hpp"

// The ways a machine becomes a device: each ends in the device's session::Session, unsaved. Saving it,
// retiring a replaced device and telling a running agent belong to the callers.
namespace qelt_core::onboard {

inline constexpr std::uint64_t kDefaultPollInterval = 5;
inline constexpr std::chrono::seconds kDevicePollLimit{600};
// The shortest pause between two token requests, whatever interval the grant names.
inline constexpr std::uint64_t kDevicePollFloorSecs = 1;
inline constexpr std::string_view kSignInRestarted = "sign-in was restarted";

// Polls for the access token of an approved device code: the first request goes out one
// interval after the call; "authorization_pending" polls again, "slow_down" and status 429
// lengthen the interval by 5 s; "access_denied", "expired_token", a refusal of any other kind
// and more than 600 s end it. `still_wanted`, when given, is asked before every request: a sign-in
// that was started over ends with "onboarding: sign-in was restarted" instead of asking for a
// token nobody will use.
boost::asio::awaitable<Result<std::string>> poll_device_token(const control::ControlClient& client,
                                                              std::string device_code, std::uint64_t interval,
                                                              Clock& clock,
                                                              std::function<bool()> still_wanted = {});
boost::asio::awaitable<Result<std::string>> poll_device_token(const control::ControlClient& client,
                                                              std::string device_code, std::uint64_t interval);

// Registration with a user's access token and a registration key; the name sent is the given
// one or the default device name, and it is the name the session keeps.
boost::asio::awaitable<Result<session::Session>> register_with_key(std::string access_token, std::string registration_key,
                                                          std::optional<std::string> device_name);

// Enrolment with a fleet key (or "file:<path>" naming a file that holds it).
boost::asio::awaitable<Result<session::Session>> enroll(std::optional<std::string> device_name, std::string fleet_key_argument,
                                               std::filesystem::path data_root);

// The command line's unattended registration, the registration key itself as credential.
boost::asio::awaitable<Result<session::Session>> register_headless(const control::ControlClient& client,
                                                          std::string registration_key,
                                                          std::optional<std::string> device_name,
                                                          std::filesystem::path data_root);

// Adopts an existing device id with a registration key; the session keeps that id and no name.
boost::asio::awaitable<Result<session::Session>> activate_with_key(const control::ControlClient& client, std::string device_id,
                                                          std::string registration_key);
boost::asio::awaitable<Result<session::Session>> activate_with_key(std::string device_id, std::string registration_key);

// Deletes the device of a session that a new enrolment replaced, with its own key at its
// own API base.
boost::asio::awaitable<Status> deregister_previous_device(session::Session previous);

}  // namespace qelt_core::onboard
