/*
 * Enrols the device and makes it the one that this root belongs to. Both commands obtain a session
 * in their own way and pass it to finish_onboarding, which looks up the old session, stores the
 * new one, turns to the agent and deals with the replaced device last. Failures up to the storing
 * of the session end the command; later ones are only printed as notes or warnings, because the
 * device is enrolled by then.
 */
#include "register.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_client.hpp"
#include "control/client.hpp"
#include "control/requests.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "foundation/utf8.hpp"
#include "onboard/registration.hpp"
#include "onboard/session_file.hpp"
#include "onboard/setup.hpp"

namespace quorvane {

namespace fs = std::filesystem;
using qelt_core::Result;
using qelt_core::session::Session;

namespace {

constexpr ExitStatus kSuccess = 0;

// The session stored before this enrolment, when it names another device.
std::optional<Session> replaced_session(const fs::path& root, const Session& next) {
    auto stored = qelt_core::onboard::load_session(root);
    // A session that can't be read counts as none, so it doesn't stop the new enrolment; nothing
    // is then cleared or deregistered on its account.
    if (!stored || !*stored) return std::nullopt;
    // Enrolling the same device again replaces nothing; without this test the device just enrolled
    // would be deregistered at the end.
    if ((*stored)->identity.device_id == next.identity.device_id) return std::nullopt;
    return std::move(**stored);
}

Result<ExitStatus> finished(qelt_core::Status status) {
    if (!status) return qelt_core::fail(std::move(status.error()));
    return kSuccess;
}

}  // namespace

void clear_deployed_state(const fs::path& root, std::ostream& err) {
    for (const fs::path& path : {qelt_core::desired_json_path(root), qelt_core::status_json_path(root)}) {
        std::error_code ec;
        // remove() must run first, as it sets `ec`: true means deleted, and false without an error
        // means the file was not there. A real failure warns and the loop still tries the other
        // file.
        if (fs::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) continue;
        err << fmt::format("warning: could not remove {}: {}\n", path.string(), qelt_core::IoError::from_code(ec).text())
            << std::flush;
    }
}

std::optional<std::string> key_from_env(std::string_view name) {
    auto value = qelt_core::env_text(name);
    if (!value) return std::nullopt;
    const auto trimmed = qelt_core::trim_unicode_whitespace(*value);
    // A variable set to blanks counts as unset, so it can't pass for a key: " abc\n" gives "abc",
    // " \n" gives none.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

boost::asio::awaitable<qelt_core::Status> finish_onboarding(Session session, fs::path root, std::ostream& out,
                                                            std::ostream& err) {
    // Must be read before save_session puts the new session in its place, since the old identity
    // is needed for the deregistration at the end.
    auto replaced = replaced_session(root, session);
    // Registration is the agent's first start on a fresh root: the folders and the root's marker
    // are made here, owner-only, before the session lands in them.
    if (auto made = qelt_core::ensure_store_dirs(root); !made) co_return made;
    if (auto saved = qelt_core::onboard::save_session(root, session); !saved) co_return qelt_core::fail(std::move(saved.error()));

    // A reference into `session`, used in the messages below, so `session` must not be moved from
    // after this point.
    const std::string& device_id = session.identity.device_id;
    auto reload = agent_request(root, qelt_core::ipc::request::Reload{});
    auto reloaded = co_await std::move(reload);
    // Takes both: the exchange got through and the agent answered that it accepted the reload.
    if (reloaded && reloaded->is_ok()) {
        out << fmt::format("onboarded as device {} (running agent reloaded)\n", device_id) << std::flush;
    } else {
        // Without an agent to take the new device over, the old device's deployments would
        // otherwise be started under the new one. An agent that is there but answered late or
        // with an error may still be running on those files: they are not ours to take away.
        const bool no_agent = !reloaded && is_agent_not_running(reloaded.error());
        if (replaced && no_agent) clear_deployed_state(root, err);
        // Marking the device offline uses the new identity. If it fails, only a note is printed
        // and the start hint still follows.
        const auto client =
            qelt_core::control::new_control_client(co_await boost::asio::this_coro::executor, session.identity);
        auto mark = qelt_core::control::mark_device_offline(client);
        auto marked = co_await std::move(mark);
        if (!marked)
            err << fmt::format("note: could not mark the device offline on Control: {}\n", marked.error().text())
                << std::flush;
        out << fmt::format("onboarded as device {}\n", device_id)
            << fmt::format("start the agent with: {}   (or: {})\n", qelt_core::format_command_hint("run"),
                           qelt_core::format_command_hint("service install"))
            << std::flush;
    }

    if (replaced) {
        // Copied first, because the next line moves the old session away and both messages still
        // name the device.
        const std::string old_id = replaced->identity.device_id;
        auto deregister = qelt_core::onboard::deregister_previous_device(std::move(*replaced));
        auto gone = co_await std::move(deregister);
        // Either outcome leaves the command successful: the new session is stored, and the warning
        // tells the user what is left to do by hand.
        if (gone)
            out << fmt::format("replaced the previous device {}: its deployments were cleared and it was deregistered\n",
                               old_id)
                << std::flush;
        else
            err << fmt::format("warning: could not deregister the previous device {} ({}); remove it in Control\n",
                               old_id, gone.error().text())
                << std::flush;
    }
    co_return qelt_core::Status{};
}

boost::asio::awaitable<Result<ExitStatus>> run_setup(cli::SetupArgs args, fs::path root, std::ostream& out,
                                                     std::ostream& err) {
    // Filled by position, so the order must follow the fields of the target type; swapping two
    // neighbours of the same type would still compile.
    qelt_core::onboard::SetupArgs way{std::move(args.import),    std::move(args.registration_key),
                                      std::move(args.token),     std::move(args.device_id),
                                      std::move(args.fleet_key), std::move(args.device_name)};
    auto clock = qelt_core::system_clock();
    auto obtain = qelt_core::onboard::obtain_setup_session(std::move(way), root, out, err, *clock);
    auto session = co_await std::move(obtain);
    if (!session) co_return qelt_core::fail(std::move(session.error()));
    // No error but no session either: the command ends with the usage status, and
    // finish_onboarding is not reached.
    if (!*session) co_return ExitStatus{kUsageExitStatus};
    auto finish = finish_onboarding(std::move(**session), std::move(root), out, err);
    co_return finished(co_await std::move(finish));
}

boost::asio::awaitable<Result<ExitStatus>> run_register(cli::Register args, fs::path root, std::ostream& out,
                                                        std::ostream& err) {
    // The environment is a fallback for both keys together: a key on the command line means
    // the user chose, and a stray variable must not override that choice.
    if (!args.registration_key && !args.fleet_key) {
        args.fleet_key = key_from_env(kFleetKeyEnv);
        args.registration_key = key_from_env(kRegistrationKeyEnv);
    }
    // Only a starting value: both enrolling branches overwrite it and the last one returns, so
    // this error never reaches the user.
    Result<Session> session = qelt_core::fail(qelt_core::CoreError::not_onboarded());
    // Tested first, so with both keys present the fleet key wins and the registration key is left
    // unused.
    if (args.fleet_key) {
        auto enrol = qelt_core::onboard::enroll(std::move(args.device_name), std::move(*args.fleet_key), root);
        session = co_await std::move(enrol);
    } else if (args.registration_key) {
        // Built without an identity, as the device has none until it is registered. The await
        // stays inside this block, so the client outlives the registration that uses it.
        const auto client =
            qelt_core::control::new_control_client(co_await boost::asio::this_coro::executor, std::nullopt);
        auto registration = qelt_core::onboard::register_headless(client, std::move(*args.registration_key),
                                                                  std::move(args.device_name), root);
        session = co_await std::move(registration);
    } else {
        err << kRegisterUsage << std::flush;
        co_return ExitStatus{kUsageExitStatus};
    }
    if (!session) co_return qelt_core::fail(std::move(session.error()));
    auto finish = finish_onboarding(std::move(*session), std::move(root), out, err);
    co_return finished(co_await std::move(finish));
}

}  // namespace quorvane
