#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "session/session_record.hpp"

// The desktop sign-in: a device code begun by one page command and waited for by another,
// which then mints a registration key, registers, stores the session, reloads the daemon and
// retires the replaced device. A failed step keeps what was obtained, so the next wait
// resumes after it.
namespace qelt_core::onboard {

inline constexpr std::string_view kSignInTarget = "quorvane::ui::commands";

struct PendingSignIn {
    std::string device_code;
    std::optional<std::string> access_token;
    std::optional<std::string> registration_key;
    std::uint64_t interval = 5;
};

// What the page shows: written as {"user_code","verification_uri","verification_uri_complete"}
// with null for an absent complete address.
struct DeviceCodePrompt {
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
};
Result<std::string> device_code_prompt_to_json(const DeviceCodePrompt& prompt);

// The one pending sign-in of the desktop, shared by its commands. Its lock is held only to
// copy or update the record, never across a network wait.
class SignInSlot {
public:
    std::optional<PendingSignIn> copy() const;
    void replace(PendingSignIn pending);

    // Stores a result only into the sign-in of the device code that produced it: a token or
    // key obtained for a code that has since been replaced is not handed to the new sign-in.
    bool store_token(const std::string& device_code, std::string token);
    bool store_key(const std::string& device_code, std::string key);
    bool is_current(const std::string& device_code) const;
    // Removes the pending sign-in when it is still the one of this device code.
    void finish(const std::string& device_code);

    // Claims the right to poll for this device code; false while another wait already polls
    // for it. A poll for a replaced code does not block the new one.
    bool begin_poll(const std::string& device_code);
    void end_poll(const std::string& device_code);

private:
    mutable std::mutex mutex_;
    std::optional<PendingSignIn> pending_;
    std::optional<std::string> polling_code_;
};

// "sign-in failed" with the step and the error's text (warn, target quorvane::ui::commands);
// returns that text.
std::string log_sign_in_failed(std::string_view step, const CoreError& error);

// The `setup_begin` core: asks for a device code on a client without identity and makes it
// the pending sign-in (interval 5 when the grant has none). A failure is logged under the
// step "device code" and its text returned.
boost::asio::awaitable<std::expected<DeviceCodePrompt, std::string>> begin_device_code_sign_in(SignInSlot& slot);

// What the sign-in needs of the desktop: the data root, and the Reload request to the daemon
// running in the same process (its outcome is ignored).
struct SignInContext {
    std::filesystem::path data_root;
    std::function<boost::asio::awaitable<void>()> request_reload;
    std::shared_ptr<Clock> clock = system_clock();
};

// The `setup_wait` core: the new device id, or the text of the failed step's error.
boost::asio::awaitable<std::expected<std::string, std::string>> run_device_code_setup(SignInSlot& slot,
                                                                                      SignInContext context);

// Deregisters the replaced device in a task of its own; a failure is logged as "could not
// deregister the replaced device" with the fields `device` and `error`.
void deregister_replaced_device(boost::asio::any_io_executor executor, session::Session previous);

}  // namespace qelt_core::onboard
