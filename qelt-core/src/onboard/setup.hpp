#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/replies.hpp"
#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "session/session_record.hpp"

// The core of the `setup` command: which way the options name, and the session that way
// yields. Storing the session and telling a running agent belong to the command.
namespace qelt_core::onboard {

// Exactly what `setup` prints when its options name no way (180 characters).
inline constexpr std::string_view kSetupUsage =
    "usage: quorvane setup --import <path>  |  --registration-key <key> [--token <jwt>] [--device-name <n>] |  "
    "--registration-key <key> --device-id <id>  |  --fleet-key <key|file:path>\n";

// The options of `setup`; none of them comes from the environment.
struct SetupArgs {
    std::optional<std::filesystem::path> import;
    std::optional<std::string> registration_key;
    std::optional<std::string> token;
    std::optional<std::string> device_id;
    std::optional<std::string> fleet_key;
    std::optional<std::string> device_name;
};

enum class SetupWay { Import, FleetEnrolment, Usage, Activation, TokenRegistration, DeviceAuthorisation };

// The first of: import given; fleet key given; no registration key (usage); device id given;
// token given; otherwise the device authorisation. Options the way does not use are ignored.
SetupWay choose_setup_way(const SetupArgs& args);

// What `setup` shows the user before it waits for the approval of a device code.
std::string device_code_prompt_text(const control::DeviceCodeGrant& grant);

// "warning: imported session targets {} (this build expects {})\n" when the imported
// session's API URL is not the API base this build uses, else none.
std::optional<std::string> imported_session_warning(const session::Session& session);

// Runs the way the options name and returns its session, unsaved. Prompts go to `out`,
// warnings to `err`. None means the options named no way: the usage text has been written to
// `err` and the command ends with status 2.
boost::asio::awaitable<Result<std::optional<session::Session>>> obtain_setup_session(SetupArgs args,
                                                                           std::filesystem::path data_root,
                                                                           std::ostream& out, std::ostream& err,
                                                                           Clock& clock);

}  // namespace qelt_core::onboard
