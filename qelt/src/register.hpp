#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli.hpp"
#include "foundation/error.hpp"
#include "session/session_record.hpp"

// The `setup` and `register` commands: enrol the device by one of the control plane's ways,
// store its session, and hand over to the running agent or say how to start one.
namespace quorvane {

inline constexpr std::string_view kRegistrationKeyEnv = "QUORVANE_REGISTRATION_KEY";
inline constexpr std::string_view kFleetKeyEnv = "QUORVANE_FLEET_KEY";

// Exactly what `register` prints when it finds no key.
inline constexpr std::string_view kRegisterUsage =
    "usage: quorvane register --registration-key <KEY> [--device-name <n>]  |  --fleet-key <KEY|file:path>\n"
    "keys may also come from QUORVANE_REGISTRATION_KEY / QUORVANE_FLEET_KEY in the environment\n";

// A command's successful end: its exit status, 0 or 2 when its options named no way to enrol.
using ExitStatus = int;

// Deletes state/desired.json and state/status.json; a missing file is fine, any other
// failure is a "warning: could not remove {}: {}" line on `err`.
void clear_deployed_state(const std::filesystem::path& root, std::ostream& err);

// The key in the variable, trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> key_from_env(std::string_view name);

// Stores the new session, asks a running agent to reload it (else clears a replaced
// device's deployed state, marks the new device offline and prints the start hint), and
// deregisters a device that the new one replaced, last and with its own key.
boost::asio::awaitable<qelt_core::Status> finish_onboarding(qelt_core::session::Session session,
                                                            std::filesystem::path root, std::ostream& out,
                                                            std::ostream& err);

boost::asio::awaitable<qelt_core::Result<ExitStatus>> run_setup(cli::SetupArgs args, std::filesystem::path root,
                                                                std::ostream& out, std::ostream& err);

boost::asio::awaitable<qelt_core::Result<ExitStatus>> run_register(cli::Register args, std::filesystem::path root,
                                                                   std::ostream& out, std::ostream& err);

}  // namespace quorvane
