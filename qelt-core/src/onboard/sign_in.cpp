/*
 * Runs the device code sign-in in two calls that share a SignInSlot. The first obtains a code and
 * parks it in the slot; the second waits for the approval, mints a registration key, registers and
 * saves the session. The token and key are kept in the slot as they arrive, so a repeated second
 * call resumes after the last step that succeeded. The device code identifies a sign-in
 * throughout: results that belong to a replaced code are refused by the slot.
 */
#include "onboard/sign_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/requests.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "json/json.hpp"
#include "onboard/registration.hpp"
#include "onboard/session_file.hpp"

namespace qelt_core::onboard {

Result<std::string> device_code_prompt_to_json(const DeviceCodePrompt& prompt) {
    // The keys happen to be in ascending order, which is the order the page expects.
    const json::Value value(json::Object{
        {"user_code", prompt.user_code},
        {"verification_uri", prompt.verification_uri},
        {"verification_uri_complete", prompt.verification_uri_complete ? json::Value(*prompt.verification_uri_complete)
                                                                       : json::Value(nullptr)},
    });
    return json::to_compact_json(value);
}

// Returns a snapshot, so that a coroutine can work with it across suspensions without holding the
// mutex. Later changes to the slot do not show in it.
std::optional<PendingSignIn> SignInSlot::copy() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

// Drops the earlier sign-in together with its token and key. A run still working for the old code
// learns of this through is_current or a refused store.
void SignInSlot::replace(PendingSignIn pending) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(pending);
}

// The code is compared and the token stored under one lock, so a replacement cannot slip in
// between. False means the sign-in was finished or replaced.
bool SignInSlot::store_token(const std::string& device_code, std::string token) {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->device_code != device_code) return false;
    pending_->access_token = std::move(token);
    return true;
}

bool SignInSlot::store_key(const std::string& device_code, std::string key) {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->device_code != device_code) return false;
    pending_->registration_key = std::move(key);
    return true;
}

bool SignInSlot::is_current(const std::string& device_code) const {
    std::lock_guard lock(mutex_);
    return pending_ && pending_->device_code == device_code;
}

// Does nothing when another code has taken the slot, so an older run cannot clear a newer sign-in.
void SignInSlot::finish(const std::string& device_code) {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->device_code == device_code) pending_.reset();
}

// Admits one poll per device code. While A is polling, a second call for A is refused, but B is
// admitted and takes over the marker, so a restarted sign-in need not wait for the old poll to
// stop.
bool SignInSlot::begin_poll(const std::string& device_code) {
    std::lock_guard lock(mutex_);
    if (polling_code_ && *polling_code_ == device_code) return false;
    polling_code_ = device_code;
    return true;
}

// Clears the marker only for its own code: if B took over from A, the end of A's poll leaves B's
// marker in place.
void SignInSlot::end_poll(const std::string& device_code) {
    std::lock_guard lock(mutex_);
    if (polling_code_ && *polling_code_ == device_code) polling_code_.reset();
}

// Logs the failure and hands back the same text, so the caller can return it to the user in one
// expression.
std::string log_sign_in_failed(std::string_view step, const CoreError& error) {
    std::string text = error.text();
    log::warn(kSignInTarget, "sign-in failed", {log::field("step", step), log::field("error", text)});
    return text;
}

boost::asio::awaitable<std::expected<DeviceCodePrompt, std::string>> begin_device_code_sign_in(SignInSlot& slot) {
    const auto client = control::new_control_client(co_await boost::asio::this_coro::executor, std::nullopt);
    auto grant = co_await control::request_device_code(client);
    if (!grant) co_return std::unexpected(log_sign_in_failed("device code", grant.error()));
    // The device code stays in the slot and is not part of the returned prompt. The token and key
    // start empty, so the next run begins with polling.
    slot.replace(PendingSignIn{grant->device_code, std::nullopt, std::nullopt, grant->interval.value_or(kDefaultPollInterval)});
    co_return DeviceCodePrompt{std::move(grant->user_code), std::move(grant->verification_uri),
                               std::move(grant->verification_uri_complete)};
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_device_code_setup(SignInSlot& slot,
                                                                                      SignInContext context) {
    auto pending = slot.copy();
    if (!pending) co_return std::unexpected(std::string("no setup in progress"));
    // Names this run in the slot calls that follow, even if another sign-in replaces the pending
    // one meanwhile.
    const std::string device_code = pending->device_code;
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto client = control::new_control_client(executor, std::nullopt);
    const auto restarted = [] { return CoreError::onboarding(std::string(kSignInRestarted)); };

    std::string access_token;
    // Set when an earlier run got the approval but failed later; the user then need not approve
    // again.
    if (pending->access_token) {
        access_token = *pending->access_token;
    } else {
        if (!slot.begin_poll(device_code)) {
            co_return std::unexpected(CoreError::onboarding("a sign-in is already waiting for authorization").text());
        }
        // Lets the poll stop once the slot holds another code. The captured references stay valid
        // because the coroutine's frame outlives the awaited poll.
        const auto still_current = [&slot, &device_code] { return slot.is_current(device_code); };
        auto token = co_await poll_device_token(client, device_code, pending->interval, *context.clock, still_current);
        // Comes before the result is examined, so that a failed poll also frees the marker and the
        // next attempt is not refused.
        slot.end_poll(device_code);
        if (!token) co_return std::unexpected(log_sign_in_failed("authorization", token.error()));
        // A token is only ever accepted for the device code that asked for it.
        if (!slot.store_token(device_code, *token)) co_return std::unexpected(log_sign_in_failed("authorization", restarted()));
        access_token = std::move(*token);
    }

    std::string registration_key;
    if (pending->registration_key) {
        registration_key = *pending->registration_key;
    } else {
        auto minted = co_await control::mint_registration_key(client, access_token);
        if (!minted) co_return std::unexpected(log_sign_in_failed("registration key", minted.error()));
        // The key is stored before registration, so a failure there lets the next run use it again
        // instead of minting another.
        if (!slot.store_key(device_code, *minted)) {
            co_return std::unexpected(log_sign_in_failed("registration key", restarted()));
        }
        registration_key = std::move(*minted);
    }

    auto session = co_await register_with_key(access_token, registration_key, std::nullopt);
    if (!session) co_return std::unexpected(log_sign_in_failed("register", session.error()));

    std::optional<session::Session> previous;
    // Read before the save below, which overwrites the file that names the old device. A stored
    // session that cannot be loaded is treated as none, and signing in again to the same device id
    // leaves nothing to deregister.
    if (auto stored = load_session(context.data_root); stored && *stored &&
                                                       (*stored)->identity.device_id != session->identity.device_id) {
        previous = std::move(**stored);
    }
    if (auto saved = save_session_file(session_json_path(context.data_root), *session, /*owner_only=*/true); !saved) {
        co_return std::unexpected(log_sign_in_failed("save session", saved.error()));
    }
    // Only after a successful save: until then the slot keeps the token and key for another
    // attempt.
    slot.finish(device_code);
    if (context.request_reload) co_await context.request_reload();
    // Comes last, after the new session is stored and the reload has been requested, and does not
    // delay the answer.
    if (previous) deregister_replaced_device(executor, std::move(*previous));
    co_return std::move(session->identity.device_id);
}

// Runs on its own, so the sign-in succeeds whether or not the old device can be removed; a failure
// is only logged. The lambda owns the old session because the caller's coroutine may end first.
void deregister_replaced_device(boost::asio::any_io_executor executor, session::Session previous) {
    boost::asio::co_spawn(
        executor,
        [previous = std::move(previous)]() mutable -> boost::asio::awaitable<void> {
            // Copied out because the session is moved away in the next statement and the warning
            // still needs the id.
            const std::string device = previous.identity.device_id;
            auto done = co_await deregister_previous_device(std::move(previous));
            if (!done) {
                log::warn(kSignInTarget, "could not deregister the replaced device",
                          {log::field("device", device), log::field("error", done.error().text())});
            }
        },
        boost::asio::detached);
}

}  // namespace qelt_core::onboard
