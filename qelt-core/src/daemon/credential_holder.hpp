#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "control/replies.hpp"
#include "credential/membership.hpp"
#include "foundation/clock.hpp"
#include "foundation/watch.hpp"

// The daemon task that keeps this device's membership token and its organisation's
// verification keys fresh and hands them to the serving gateway.
namespace qelt_core::daemon {

inline constexpr std::string_view kCredentialHolderTarget = "qelt_core::daemon::credential_holder";
inline constexpr std::chrono::seconds kCredentialRefresh{3600};
inline constexpr std::chrono::seconds kCredentialRefusedRetry{86400};

enum class WaitOutcome { Timer, Changed, Closed };

// Waits for the delay (none: no timer) or a change of the watched client, whichever comes
// first, checking the two in a random order.
boost::asio::awaitable<WaitOutcome> wait_refresh_or_change(std::optional<Clock::Duration> delay,
                                                           WatchReceiver<control::SharedControlClient>& clients,
                                                           Clock& clock);

// Publishes {verifier of the keys (empty without keys), own token}, replacing the cell's value.
void install_verification_keys(WatchSender<credential::CredentialState>& cell, std::optional<std::string> own_token,
                               const std::optional<control::VerificationKeys>& keys);

// The task body: runs until the client watch closes, then drops the cell's sender.
boost::asio::awaitable<void> refresh_membership_credential(WatchReceiver<control::SharedControlClient> clients,
                                                           WatchSender<credential::CredentialState> cell,
                                                           std::shared_ptr<Clock> clock);

}  // namespace qelt_core::daemon
