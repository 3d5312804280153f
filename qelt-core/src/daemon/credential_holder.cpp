/*
 * Keeps the device's membership credential and its organization's verification keys current, and
 * publishes both as one state through a watch cell. Each pass of the loop in
 * refresh_membership_credential takes the current control client, fetches the credential if its
 * deadline has come, then the keys, installs the result and waits. HeldState carries what was
 * fetched from pass to pass, so a passing failure leaves the last good values in use. A refusal or
 * a missing organization pauses the loop until the client changes.
 */
#include "daemon/credential_holder.hpp"

#include "control/requests.hpp"
#include "foundation/log.hpp"
#include "foundation/watch_race.hpp"

namespace qelt_core::daemon {

using control::SharedControlClient;

namespace {

// Tells the loop whether to go on to the key fetch or to skip it because the device was refused.
enum class CredentialStep { KeysNext, Paused };

struct HeldState {
    std::optional<credential::HeldCredential> credential;
    std::optional<control::VerificationKeys> keys;
    // Governs the credential alone; the keys are fetched on every pass that gets as far as them.
    Clock::Instant deadline;
    bool paused = false;

    void drop_all() {
        credential.reset();
        keys.reset();
    }
};

// Each outcome except a pause sets the next deadline, counted from the start of the pass. The loop
// begins its wait after the requests have ended, so a deadline of kCredentialRefresh has passed by
// the time that wait runs out.
boost::asio::awaitable<CredentialStep> refresh_credential(const control::ControlClient& client, HeldState& held,
                                                          Clock::Instant cycle_start) {
    auto reply = co_await control::get_device_resource(client, "/membership-credential");
    std::optional<CoreError> failure;
    if (!reply) {
        failure = std::move(reply.error());
    } else if (reply->status() == 200) {
        if (auto record = co_await control::read_reply_record(*reply, control::parse_membership_credential); !record) {
            failure = std::move(record.error());
        } else {
            if (auto expiry = credential::parse_rfc3339(record->expires_at)) {
                held.credential = credential::HeldCredential{std::move(record->credential), *expiry};
            } else {
                // Without a readable expiry nobody could tell when to stop presenting the token,
                // so the previous credential goes as well. The fetch still counts as done and is
                // not repeated before the regular refresh.
                held.credential.reset();
                log::warn(kCredentialHolderTarget, "membership credential has an unparseable expiry; not presenting it",
                          {log::field("error", expiry.error())});
            }
            held.deadline = cycle_start + kCredentialRefresh;
            co_return CredentialStep::KeysNext;
        }
    } else if (reply->status() == 403) {
        auto body = co_await control::read_reply_body(*reply);
        std::string detail;
        if (body) {
            if (auto parsed = control::parse_detail_reply(*body)) detail = std::move(parsed->detail);
        }
        // Any 403 drops the credential; the detail text decides about the rest. If it says the
        // organization is lacking, the keys stay and the credential is tried again after
        // kCredentialRefusedRetry. Otherwise the keys go too and the loop pauses.
        held.credential.reset();
        if (!credential::check_detail_lacks_organization(detail)) {
            held.keys.reset();
            co_return CredentialStep::Paused;
        }
        held.deadline = cycle_start + kCredentialRefusedRetry;
        co_return CredentialStep::KeysNext;
    } else if (reply->status() == 503) {
        // A 503 keeps the held credential and is not logged.
        held.deadline = cycle_start + kCredentialRefresh;
        co_return CredentialStep::KeysNext;
    } else {
        failure = co_await control::read_error_body(std::move(*reply));
    }
    // Reached only with `failure` set: by a failed request, an unreadable 200 record or another
    // status. The held credential is left untouched.
    log::warn(kCredentialHolderTarget, "membership credential fetch failed; keeping current token",
              {log::field("error", failure->text())});
    held.deadline = cycle_start + kCredentialRefresh;
    co_return CredentialStep::KeysNext;
}

// Every outcome but a 403 clears `paused`, which is how the timer resumes after a client change
// has woken a paused loop. A 403 here also drops the credential, even one fetched moments before
// in the same pass.
boost::asio::awaitable<void> refresh_keys(const control::ControlClient& client, HeldState& held) {
    auto reply = co_await control::get_device_resource(client, "/org-verification-keys");
    std::optional<CoreError> failure;
    if (!reply) {
        failure = std::move(reply.error());
    } else if (reply->status() == 200) {
        auto keys = co_await control::read_reply_record(*reply, control::parse_verification_keys);
        if (keys) {
            held.keys = std::move(*keys);
            held.paused = false;
            co_return;
        }
        failure = std::move(keys.error());
    } else if (reply->status() == 403) {
        held.drop_all();
        held.paused = true;
        log::warn(kCredentialHolderTarget,
                  "organization verification keys refused (device revoked or de-listed); dropping keys and pausing "
                  "peer verification");
        co_return;
    } else if (reply->status() == 503) {
        held.paused = false;
        co_return;
    } else {
        failure = co_await control::read_error_body(std::move(*reply));
    }
    log::warn(kCredentialHolderTarget, "verification key fetch failed; keeping current keys",
              {log::field("error", failure->text())});
    held.paused = false;
}

}  // namespace

boost::asio::awaitable<WaitOutcome> wait_refresh_or_change(std::optional<Clock::Duration> delay,
                                                           WatchReceiver<SharedControlClient>& clients, Clock& clock) {
    // Without a delay there is no timer, so only a new client or the closing of the channel ends
    // the wait.
    if (!delay) co_return (co_await clients.changed()) ? WaitOutcome::Changed : WaitOutcome::Closed;
    const auto change = co_await race_with_change(clock.sleep_for(*delay), clients);
    // An empty race result means the timer won; otherwise the value tells a change (true) from a
    // closed channel (false).
    if (!change) co_return WaitOutcome::Timer;
    co_return *change ? WaitOutcome::Changed : WaitOutcome::Closed;
}

void install_verification_keys(WatchSender<credential::CredentialState>& cell, std::optional<std::string> own_token,
                               const std::optional<control::VerificationKeys>& keys) {
    // Missing keys give an empty verifier, yet own_token is still set, so the device can hold a
    // token to present while it has no keys for checking its peers. Both travel in a single send,
    // so readers do not see one without the other.
    credential::CredentialState state =
        keys ? credential::build_verification_keyset(keys->org_id, keys->issuer, keys->audience, keys->keys)
             : credential::empty_verifier();
    state.own_token = std::move(own_token);
    cell.send(std::move(state));
}

boost::asio::awaitable<void> refresh_membership_credential(WatchReceiver<SharedControlClient> clients,
                                                           WatchSender<credential::CredentialState> cell,
                                                           std::shared_ptr<Clock> clock) {
    HeldState held;
    // Due at once, so the first pass with an organization fetches the credential without waiting.
    held.deadline = clock->now();
    for (;;) {
        // One client serves the whole pass; a replacement that arrives during the requests takes
        // effect in the next pass at the earliest.
        const SharedControlClient client = clients.borrow_and_update();
        const bool has_org = client && client->identity() && client->identity()->org_id;
        if (!has_org) {
            held.drop_all();
            held.paused = true;
        } else {
            const auto cycle_start = clock->now();
            CredentialStep step = CredentialStep::KeysNext;
            if (cycle_start >= held.deadline) step = co_await refresh_credential(*client, held, cycle_start);
            if (step == CredentialStep::Paused) held.paused = true;
            else co_await refresh_keys(*client, held);
        }

        // Runs on every pass, paused ones included, so that dropped values leave the cell too.
        // Expiry is judged by wall time and the deadlines by now(). A credential kept through
        // repeated failures is thus withheld from the first pass after it expires.
        install_verification_keys(cell, credential::unexpired_token(held.credential, clock->wall_now()), held.keys);

        const auto delay = held.paused ? std::nullopt : std::optional<Clock::Duration>(kCredentialRefresh);
        switch (co_await wait_refresh_or_change(delay, clients, *clock)) {
            case WaitOutcome::Timer:
                break;
            case WaitOutcome::Changed:
                // A new client may stand for another identity or organization, so nothing fetched
                // through the old one is kept, and the deadline is pulled to now to force a
                // credential fetch. A timer wake keeps everything.
                held.drop_all();
                held.deadline = clock->now();
                break;
            case WaitOutcome::Closed:
                co_return;
        }
    }
}

}  // namespace qelt_core::daemon
