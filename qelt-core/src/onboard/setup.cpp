/*
 * Picks one of several ways to obtain a session from the command's options, and runs it.
 * choose_setup_way settles the choice from the options alone, and obtain_setup_session then
 * imports a file or talks to the control service. The device authorisation is the one way that
 * waits for a person: it shows a code, polls for a token and ends in the same registration as a
 * token given on the command line.
 */
#include "onboard/setup.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "control/requests.hpp"
#include "foundation/settings.hpp"
#include "onboard/registration.hpp"
#include "onboard/session_file.hpp"

namespace qelt_core::onboard {

// The order of the tests is the precedence. A registration key with both a device id and a token
// gives Activation and the token is ignored; a device id alone gives Usage. Since Usage is
// returned before the last three ways, obtain_setup_session may dereference the registration key
// in them without a check.
SetupWay choose_setup_way(const SetupArgs& args) {
    if (args.import) return SetupWay::Import;
    if (args.fleet_key) return SetupWay::FleetEnrolment;
    if (!args.registration_key) return SetupWay::Usage;
    if (args.device_id) return SetupWay::Activation;
    if (args.token) return SetupWay::TokenRegistration;
    return SetupWay::DeviceAuthorisation;
}

std::string device_code_prompt_text(const control::DeviceCodeGrant& grant) {
    // The complete address is preferred, and the user then only compares the code; otherwise the
    // code has to be typed in.
    if (grant.verification_uri_complete) {
        return fmt::format("To authorize this device, open:\n\n    {}\n\nand approve the request (it should show code {}).\n\n",
                           *grant.verification_uri_complete, grant.user_code);
    }
    return fmt::format("To authorize this device, open:\n\n    {}\n\nand enter the code: {}\n\n", grant.verification_uri,
                       grant.user_code);
}

std::optional<std::string> imported_session_warning(const session::Session& session) {
    const std::string expected = api_base();
    // The URLs are compared as plain text, so a trailing slash alone is enough to cause the
    // warning.
    if (session.identity.api_url == expected) return std::nullopt;
    return fmt::format("warning: imported session targets {} (this build expects {})\n", session.identity.api_url,
                       expected);
}

// The options and the root are taken by value because the coroutine uses them after suspending.
// The streams and the clock are references and must live until it has finished.
boost::asio::awaitable<Result<std::optional<session::Session>>> obtain_setup_session(SetupArgs args,
                                                                           std::filesystem::path data_root,
                                                                           std::ostream& out, std::ostream& err,
                                                                           Clock& clock) {
    using Answer = Result<std::optional<session::Session>>;
    // Lifts a plain session result into the optional answer, leaving the empty optional to mean
    // usage only.
    const auto wrap = [](Result<session::Session> session) -> Answer {
        if (!session) return fail(std::move(session.error()));
        return std::optional<session::Session>(std::move(*session));
    };
    switch (choose_setup_way(args)) {
        case SetupWay::Import: {
            auto session = import_legacy_session(*args.import);
            if (session) {
                // A different API URL only warns; the import still succeeds. The warning reads the
                // session, so it comes before the move.
                if (auto warning = imported_session_warning(*session)) err << *warning << std::flush;
            }
            co_return wrap(std::move(session));
        }
        case SetupWay::FleetEnrolment:
            co_return wrap(co_await enroll(std::move(args.device_name), std::move(*args.fleet_key), std::move(data_root)));
        case SetupWay::Usage:
            err << kSetupUsage << std::flush;
            // An empty success, not an error, which is how the caller recognises that the usage
            // text was printed.
            co_return std::optional<session::Session>();
        case SetupWay::Activation:
            co_return wrap(co_await activate_with_key(std::move(*args.device_id), std::move(*args.registration_key)));
        case SetupWay::TokenRegistration:
            co_return wrap(co_await register_with_key(std::move(*args.token), std::move(*args.registration_key),
                                                      std::move(args.device_name)));
        case SetupWay::DeviceAuthorisation:
            // Leaves the switch for the device authorisation below, which needs several steps.
            break;
    }
    const auto client = control::new_control_client(co_await boost::asio::this_coro::executor, std::nullopt);
    auto grant = co_await control::request_device_code(client);
    if (!grant) co_return fail(std::move(grant.error()));
    // Flushed before polling starts, because the user must see the address and code in order to
    // give the approval being waited for.
    out << device_code_prompt_text(*grant) << "Waiting for authorization...\n" << std::flush;
    auto token = co_await poll_device_token(client, grant->device_code, grant->interval.value_or(kDefaultPollInterval), clock);
    if (!token) co_return fail(std::move(token.error()));
    co_return wrap(co_await register_with_key(std::move(*token), std::move(*args.registration_key),
                                              std::move(args.device_name)));
}

}  // namespace qelt_core::onboard
