#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The command line of the quorvane executable: the grammar, and the typed value a
// successful parse yields. Parsing never ends the process: help, version and usage
// errors come back as a CliExit for the program entry to print.
namespace quorvane {

namespace cli {

struct Run {};

// Every field is absent unless given; the grammar already refused conflicting ones.
struct Setup {
    std::optional<std::filesystem::path> import;
    std::optional<std::string> registration_key;
    std::optional<std::string> token;
    std::optional<std::string> device_id;
    std::optional<std::string> fleet_key;
    std::optional<std::string> device_name;
    bool operator==(const Setup&) const = default;
};
using SetupArgs = Setup;

// The keys' environment variables are applied by the command, not by the parser.
struct Register {
    std::optional<std::string> registration_key;
    std::optional<std::string> fleet_key;
    std::optional<std::string> device_name;
    bool operator==(const Register&) const = default;
};

struct SelfCheck {};

struct Status {
    bool json = false;
    std::optional<std::filesystem::path> diagnostics;
    bool force = false;  // the diagnostics file may replace an existing regular file
    bool operator==(const Status&) const = default;
};

struct Update {
    bool check = false;
    bool operator==(const Update&) const = default;
};

struct Serve {
    std::string model;
    bool stop = false;
    bool operator==(const Serve&) const = default;
};

struct ModelsList {
    bool operator==(const ModelsList&) const = default;
};
struct ModelsAvailable {
    bool operator==(const ModelsAvailable&) const = default;
};
struct ModelsDeploy {
    std::string model;
    bool wait = false;
    bool operator==(const ModelsDeploy&) const = default;
};
struct ModelsRemove {
    std::string model;
    bool operator==(const ModelsRemove&) const = default;
};
using ModelsAction = std::variant<ModelsList, ModelsAvailable, ModelsDeploy, ModelsRemove>;

// An absent action means the same as list.
struct Models {
    bool json = false;
    std::optional<ModelsAction> action;
    bool operator==(const Models&) const = default;
};

enum class ServiceAction { Install, Uninstall, Start, Stop };

struct Service {
    ServiceAction action = ServiceAction::Install;
    bool operator==(const Service&) const = default;
};

struct Reset {
    bool hard = false;
    bool artifacts = false;
    bool operator==(const Reset&) const = default;
};

struct Uninstall {
    bool keep_registration = false;
    bool operator==(const Uninstall&) const = default;
};

inline bool operator==(const Run&, const Run&) { return true; }
inline bool operator==(const SelfCheck&, const SelfCheck&) { return true; }

// In the order of the help listing.
using Command = std::variant<Run, Setup, Register, SelfCheck, Status, Update, Serve, Models, Service, Reset, Uninstall>;

}  // namespace cli

using CliCommand = cli::Command;
using cli::ModelsAction;
using cli::ServiceAction;

// No command means a plain start.
struct Cli {
    std::optional<CliCommand> command;
};

// What the program prints and returns instead of running a command: help and version
// on standard output with status 0, usage errors on standard error with status 2.
struct CliExit {
    std::string text;
    bool to_stderr = false;
    int status = 0;
};

inline constexpr int kUsageExitStatus = 2;

// Parses an argument list whose first element is the program path.
std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args);
std::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv);

// The word of a command, as the command line spells it ("self-check", "models").
std::string_view command_word(const CliCommand& command);

}  // namespace quorvane
