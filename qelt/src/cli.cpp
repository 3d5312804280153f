/*
 * Turns the program's argument list into a decoded command, or into the text and exit status to
 * leave with. parse_cli builds the CLI11 grammar anew, lets check_words report faults in its own
 * wording, splits words such as "--option=" and only then runs the parser. The grammar's handles,
 * kept in one Definition, are compared by pointer with the chain of selected commands to pick what
 * decode returns. Help, version and usage errors come back as the unexpected side, so nothing here
 * prints or exits.
 */
#include "cli.hpp"

#include <algorithm>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "foundation/utf8.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVersionLine = "quorvane " QELT_VERSION;
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The whole grammar, with handles on every option the decoder reads.
struct Definition {
    // Owns the commands and options that the raw pointers below refer to; they are null until
    // build_cli_command fills them and hold only as long as this Definition lives.
    CLI::App app{"Quorvane Qelt device agent", "quorvane"};
    std::shared_ptr<CLI::Formatter> formatter = std::make_shared<CLI::Formatter>();

    CLI::App* run = nullptr;
    CLI::App* setup = nullptr;
    CLI::Option* setup_import = nullptr;
    CLI::Option* setup_registration_key = nullptr;
    CLI::Option* setup_token = nullptr;
    CLI::Option* setup_device_id = nullptr;
    CLI::Option* setup_fleet_key = nullptr;
    CLI::Option* setup_device_name = nullptr;
    CLI::Option* setup_name = nullptr;
    CLI::App* register_ = nullptr;
    CLI::Option* register_registration_key = nullptr;
    CLI::Option* register_fleet_key = nullptr;
    CLI::Option* register_device_name = nullptr;
    CLI::Option* register_name = nullptr;
    CLI::App* self_check = nullptr;
    CLI::App* status = nullptr;
    CLI::Option* status_json = nullptr;
    CLI::Option* status_diagnostics = nullptr;
    CLI::Option* status_force = nullptr;
    CLI::App* update = nullptr;
    CLI::Option* update_check = nullptr;
    CLI::App* serve = nullptr;
    CLI::Option* serve_model = nullptr;
    CLI::Option* serve_stop = nullptr;
    CLI::App* models = nullptr;
    CLI::Option* models_json = nullptr;
    CLI::App* models_list = nullptr;
    CLI::App* models_available = nullptr;
    CLI::App* models_deploy = nullptr;
    CLI::Option* models_deploy_model = nullptr;
    CLI::Option* models_deploy_wait = nullptr;
    CLI::App* models_remove = nullptr;
    CLI::Option* models_remove_model = nullptr;
    CLI::App* service = nullptr;
    CLI::App* service_install = nullptr;
    CLI::App* service_uninstall = nullptr;
    CLI::App* service_start = nullptr;
    CLI::App* service_stop = nullptr;
    CLI::App* reset = nullptr;
    CLI::Option* reset_hard = nullptr;
    CLI::Option* reset_artifacts = nullptr;
    CLI::App* uninstall = nullptr;
    CLI::Option* uninstall_keep_registration = nullptr;
    // The `help` words of the top level, `models` and `service`.
    std::vector<std::pair<CLI::App*, CLI::Option*>> help_commands;
    // The options whose value must be UTF-8 (the paths are taken byte for byte).
    std::vector<const CLI::Option*> text_options;
};

// A CLI11 validator reports success as an empty string and failure as the message. The empty
// description keeps the value name in the help as it is, such as KEY, with nothing appended.
const CLI::Validator& utf8_text() {
    static const CLI::Validator validator(
        [](std::string& value) -> std::string {
            return qelt_core::is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
        },
        "");
    return validator;
}

// The check runs inside the parser; check_words tests the options listed in text_options earlier,
// to name the option together with its value name. An option added through here belongs in that
// list too, or its fault gets the parser's wording.
CLI::Option* text_option(CLI::App* app, const std::string& name, const char* value_name, const std::string& help) {
    return app->add_option(name, help)->type_name(value_name)->check(utf8_text());
}

CLI::Option* path_option(CLI::App* app, const std::string& name, const char* value_name, const std::string& help) {
    return app->add_option(name, help)->type_name(value_name);
}

CLI::Option* flag_option(CLI::App* app, const std::string& name, const std::string& help = {}) {
    return app->add_flag(name, help)->disable_flag_override();
}

// The help of a command that takes options of its parent (the `models` actions and `--json`):
// a user reading `models list --help` learns that `--json` works there too.
class InheritedOptionsFormatter final : public CLI::Formatter {
public:
    InheritedOptionsFormatter(const CLI::Formatter& base, std::vector<const CLI::Option*> inherited)
        : CLI::Formatter(base), inherited_(std::move(inherited)) {}

    // Adds the parent's options only to the group titled "Options"; positionals and other groups
    // pass through unchanged. The base class then lays out own and inherited options as one list.
    std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
        if (!is_positional && group == "Options") opts.insert(opts.end(), inherited_.begin(), inherited_.end());
        return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
    }

private:
    std::vector<const CLI::Option*> inherited_;
};

CLI::App* subcommand(CLI::App* parent, const std::string& word, const std::string& about) {
    CLI::App* sub = parent->add_subcommand(word, about);
    sub->formatter(parent->get_formatter());
    return sub;
}

// Gives the parent a "help" word followed by any number of command names. The option is not
// required, so "quorvane help" alone passes and resolve_help prints the parent's help. The pair is
// recorded so that check_words, allow_each_option_once and parse_cli can recognise the command.
void add_help_command(Definition& d, CLI::App* parent) {
    CLI::App* help = subcommand(parent, "help", kHelpAbout);
    CLI::Option* words = help->add_option("COMMAND", "The subcommand whose help to print");
    words->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
    d.help_commands.emplace_back(help, words);
}

// `--device-name`, and `--name`, its hidden other spelling.
void add_device_name_options(CLI::App* app, CLI::Option*& name, CLI::Option*& alias) {
    name = text_option(app, "--device-name", "NAME", "Device name shown in Control (defaults to the hostname)");
    alias = text_option(app, "--name", "NAME", "")->group("");
}

// Declares the ways of onboarding and which of them shut each other out. An exclusion in CLI11
// works in both directions, so each pair is stated once; needs() works in one direction, so
// "--registration-key" alone is fine while "--token" alone is an error.
void add_setup(Definition& d) {
    d.setup = subcommand(&d.app, "setup", "Onboard this device with Control");
    d.setup_import =
        path_option(d.setup, "--import", "PATH", "Adopt an existing current-qelt session_*.json (file or configs dir)");
    d.setup_registration_key = text_option(d.setup, "--registration-key", "KEY",
                                           "Register a new device with this registration key (device-flow OAuth)");
    d.setup_token = text_option(d.setup, "--token", "JWT", "Skip the device flow by supplying a user JWT directly");
    d.setup_device_id = text_option(d.setup, "--device-id", "ID",
                                    "Re-activate this existing device id (recovery; requires --registration-key)");
    d.setup_fleet_key =
        text_option(d.setup, "--fleet-key", "KEY", "Headless fleet enrollment: the key itself or file:<path>");
    add_device_name_options(d.setup, d.setup_device_name, d.setup_name);
    d.setup_token->needs(d.setup_registration_key);
    d.setup_device_id->needs(d.setup_registration_key);
    d.setup_device_id->excludes(d.setup_token);
    d.setup_import->excludes(d.setup_registration_key)
        ->excludes(d.setup_token)
        ->excludes(d.setup_fleet_key)
        ->excludes(d.setup_device_id);
    d.setup_fleet_key->excludes(d.setup_registration_key)->excludes(d.setup_token)->excludes(d.setup_device_id);
}

// Neither key is required by the grammar, because the help offers environment variables in their
// place. With no key option given, decode leaves both unset, and the caller can see that none was
// typed.
void add_register(Definition& d) {
    d.register_ = subcommand(&d.app, "register",
                             "Register this device headlessly with a key (non-interactive). Optionally with env "
                             "QUORVANE_REGISTRATION_KEY / QUORVANE_FLEET_KEY");
    d.register_registration_key = text_option(d.register_, "--registration-key", "KEY",
                                              "Single-device registration key (or set QUORVANE_REGISTRATION_KEY)");
    d.register_fleet_key =
        text_option(d.register_, "--fleet-key", "KEY", "Org fleet key, or file:<path> (or set QUORVANE_FLEET_KEY)");
    add_device_name_options(d.register_, d.register_device_name, d.register_name);
    d.register_fleet_key->excludes(d.register_registration_key);
    // Other users can read a process's arguments; the variables keep a key out of them.
    d.register_->footer(
        "A key given as an option shows in the process list; QUORVANE_REGISTRATION_KEY or QUORVANE_FLEET_KEY in "
        "the environment keeps it out of it.");
}

void add_self_check_status_and_update(Definition& d) {
    d.self_check = subcommand(&d.app, "self-check",
                              "Verify this binary is sound (exit 0). Hidden: only a legacy-qelt launcher vetting a "
                              "staged runtime still runs it; device health is in `status`");
    d.self_check->group("");

    d.status = subcommand(&d.app, "status", "Show agent status");
    d.status_json = flag_option(d.status, "--json");
    d.status_diagnostics =
        path_option(d.status, "--diagnostics", "PATH",
                    "Write a diagnostics file for support (status, recent problems, log tails) to PATH");
    d.status_force =
        flag_option(d.status, "--force", "Let --diagnostics replace an existing file (never a device or a link)");

    d.update = subcommand(&d.app, "update", "Apply an available update now (the daemon restarts itself)");
    d.update_check = flag_option(d.update, "--check", "Only check for a newer version, do not apply");
}

void add_serve(Definition& d) {
    d.serve = subcommand(&d.app, "serve", "Toggle serving for a deployed model");
    d.serve_model =
        d.serve->add_option("MODEL", "The model's name, serving alias or pipeline id")->required()->check(utf8_text());
    d.serve_stop = flag_option(d.serve, "--stop", "Stop serving instead of starting");
}

void add_models(Definition& d) {
    d.models =
        subcommand(&d.app, "models", "List this device's models, browse what Control offers, deploy or remove one");
    // Zero is allowed so that plain "models" parses; decode then leaves the action unset. The
    // upper limit keeps the chain to a single action.
    d.models->require_subcommand(0, 1);
    d.models_json = flag_option(d.models, "--json", "Print JSON, for scripts");
    d.models_list = subcommand(d.models, "list", "The models on this device (the same as plain `models`)");
    d.models_available = subcommand(d.models, "available", "What Control offers this device");
    d.models_deploy = subcommand(d.models, "deploy", "Ask Control to deploy a model to this device");
    d.models_deploy_model = d.models_deploy->add_option("MODEL", "The model's name or id, as `models available` lists it")
                                ->required()
                                ->check(utf8_text());
    d.models_deploy_wait = flag_option(d.models_deploy, "--wait", "Wait and show progress until the model is installed");
    d.models_remove = subcommand(d.models, "remove", "Remove a model from this device (stopped first if it's serving)");
    d.models_remove_model =
        d.models_remove->add_option("MODEL", "The model's name, serving alias or pipeline id")->required()->check(utf8_text());
    // `--json` is global to `models`: the actions hand it up, and their help lists it.
    for (CLI::App* action : {d.models_list, d.models_available, d.models_deploy, d.models_remove}) {
        // In "models list --json" the action does not know "--json" and hands it to "models".
        // There is thus one counter: decode reads models_json wherever the word stood, and "models
        // --json list --json" counts as given twice.
        action->fallthrough();
        action->formatter(std::make_shared<InheritedOptionsFormatter>(*d.formatter,
                                                                      std::vector<const CLI::Option*>{d.models_json}));
    }
    add_help_command(d, d.models);
}

void add_service(Definition& d) {
    d.service = subcommand(&d.app, "service", "Manage the OS service");
    // Exactly one action: without it the parser raises the RequiredError that parse_cli turns into
    // the help of "service" or an unknown-command message.
    d.service->require_subcommand(1);
    d.service_install = subcommand(d.service, "install", "");
    d.service_uninstall = subcommand(d.service, "uninstall", "");
    d.service_start = subcommand(d.service, "start", "");
    d.service_stop = subcommand(d.service, "stop", "");
    add_help_command(d, d.service);
}

void add_reset_and_uninstall(Definition& d) {
    d.reset = subcommand(&d.app, "reset", "Stop the agent and clear deployed state; keeps the session");
    d.reset_hard = flag_option(d.reset, "--hard", "Also deregister from Control and remove the local session");
    d.reset_artifacts = flag_option(
        d.reset, "--artifacts", "Also remove downloaded engine artifacts and cached model files (refetched on next need)");

    d.uninstall =
        subcommand(&d.app, "uninstall", "Remove the agent completely: deregister, service, menu entry, and all files");
    d.uninstall_keep_registration =
        flag_option(d.uninstall, "--keep-registration", "Leave the device registered with Control (skip deregister)");
}

bool is_help_command(const Definition& d, const CLI::App* app) {
    return std::any_of(d.help_commands.begin(), d.help_commands.end(),
                       [&](const auto& help) { return help.first == app; });
}

// Every option, flags included, may be given once; the help flags are not counted.
void allow_each_option_once(Definition& d) {
    // Walks the command tree with a stack; the order of visits does not matter. The empty filter
    // in get_subcommands({}) asks for all declared commands, where the call without an argument
    // gives only those selected in a parse.
    std::vector<CLI::App*> pending{&d.app};
    while (!pending.empty()) {
        CLI::App* current = pending.back();
        pending.pop_back();
        const bool help = is_help_command(d, current);
        // Throw is set on flags too, which CLI11 would otherwise let repeat: "status --json
        // --json" becomes an error. A help command is passed over because its option takes a whole
        // list of words.
        for (CLI::Option* option : current->get_options())
            if (!help && option != current->get_help_ptr() && option != current->get_version_ptr())
                option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        for (CLI::App* sub : current->get_subcommands({})) pending.push_back(sub);
    }
    // The hidden aliases are counted together with their option after the parse, because
    // the parser reports hidden options without a name.
    d.setup_name->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    d.register_name->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Builds the grammar on the heap, since commands and options point back to their App and it must
// stay where it is. The order matters: formatter and help flag come before the commands that
// inherit them, and allow_each_option_once comes last because it reaches only what is already
// declared.
std::unique_ptr<Definition> build_cli_command() {
    auto d = std::make_unique<Definition>();
    CLI::App& app = d->app;
    app.formatter(d->formatter);
    app.set_version_flag("-V,--version", kVersionLine, "Print version");
    app.set_help_flag("-h,--help", "Print help");
    app.require_subcommand(0, 1);

    d->run = subcommand(&app, "run", "Run the agent (service entry point)");
    add_setup(*d);
    add_register(*d);
    add_self_check_status_and_update(*d);
    add_serve(*d);
    add_models(*d);
    add_service(*d);
    add_reset_and_uninstall(*d);
    add_help_command(*d, &app);
    // These get their UTF-8 fault from check_words. The MODEL words are positional, which
    // check_words does not test, and are left to the validator in the parser.
    d->text_options = {d->setup_registration_key,    d->setup_token,        d->setup_device_id,
                       d->setup_fleet_key,           d->setup_device_name,  d->setup_name,
                       d->register_registration_key, d->register_fleet_key, d->register_device_name,
                       d->register_name};
    allow_each_option_once(*d);
    return d;
}

// The chain of selected subcommands below the top level, outermost first.
std::vector<const CLI::App*> selected_chain(const CLI::App& app) {
    // Starts with the app itself, so the chain is never empty and its back is the deepest command:
    // "models deploy x" gives app, models, deploy. The front of each selection is enough because
    // the grammar allows one command per level.
    std::vector<const CLI::App*> chain{&app};
    for (;;) {
        auto selected = chain.back()->get_subcommands();
        if (selected.empty()) break;
        chain.push_back(selected.front());
    }
    return chain;
}

std::string command_path(const std::vector<const CLI::App*>& chain) {
    std::string path;
    for (const CLI::App* app : chain) {
        if (!path.empty()) path += ' ';
        path += app->get_name();
    }
    return path;
}

// Words a fault for the deepest command of the chain, which must not be empty. The chain comes
// from check_words before parsing or from selected_chain after it. The root formatter will do
// here, since the one for the "models" actions changes only option groups.
CliExit usage_error(const Definition& d, const std::vector<const CLI::App*>& chain, const std::string& message) {
    const std::string usage = d.formatter->make_usage(chain.back(), command_path(chain));
    return CliExit{fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage), true,
                   kUsageExitStatus};
}

// The help of one command, `path` being its words from the program name on. (The
// parser's own help() would show the selected subcommand's instead.)
std::string help_text(const CLI::App* app, const std::string& path) {
    return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

// A `help` command: the help of the command its words name, below its parent.
std::expected<CliExit, CliExit> resolve_help(const Definition& d, const std::vector<const CLI::App*>& chain,
                                              const CLI::Option* words) {
    // For "models help deploy" the chain is app, models, help; dropping the last leaves app,
    // models, and each word then goes one level down. "quorvane help models deploy" reaches the
    // same command from the top.
    std::vector<const CLI::App*> path(chain.begin(), chain.end() - 1);  // up to the help command's parent
    for (const std::string& word : words->results()) {
        const CLI::App* found = nullptr;
        for (const CLI::App* sub : path.back()->get_subcommands({}))
            if (sub->get_name() == word) found = sub;
        if (!found) return std::unexpected(usage_error(d, chain, fmt::format("unrecognized subcommand '{}'", word)));
        path.push_back(found);
    }
    return CliExit{help_text(path.back(), command_path(path)), false, 0};
}

// Tells an option not given (nothing) from one given an empty value (an empty string), as
// "--token=" does. Repeated options are refused before decoding, so the front is the only result.
std::optional<std::string> optional_text(const CLI::Option* option) {
    if (option->count() == 0) return std::nullopt;
    return option->results().front();
}

std::optional<fs::path> optional_path(const CLI::Option* option) {
    if (option->count() == 0) return std::nullopt;
    return fs::path(option->results().front());
}

bool flag(const CLI::Option* option) { return option->count() > 0; }

std::optional<std::string> either(const CLI::Option* primary, const CLI::Option* alias) {
    if (auto value = optional_text(primary)) return value;
    return optional_text(alias);
}

// Maps the selected command to its value type by comparing pointers with the handles in the
// Definition. It runs after a successful parse and the checks in parse_cli, so required words are
// present and their first result can be read without a count. The chain is needed for the
// second-level action of "models" and "service".
CliCommand decode(const Definition& d, const CLI::App* selected, const std::vector<const CLI::App*>& chain) {
    if (selected == d.run) return cli::Run{};
    if (selected == d.setup) {
        // The values follow the field order of cli::Setup. Five of them have the same type, so two
        // swapped ones would still compile.
        return cli::Setup{optional_path(d.setup_import),      optional_text(d.setup_registration_key),
                          optional_text(d.setup_token),       optional_text(d.setup_device_id),
                          optional_text(d.setup_fleet_key),   either(d.setup_device_name, d.setup_name)};
    }
    if (selected == d.register_) {
        return cli::Register{optional_text(d.register_registration_key), optional_text(d.register_fleet_key),
                             either(d.register_device_name, d.register_name)};
    }
    if (selected == d.self_check) return cli::SelfCheck{};
    if (selected == d.status) return cli::Status{flag(d.status_json), optional_path(d.status_diagnostics), flag(d.status_force)};
    if (selected == d.update) return cli::Update{flag(d.update_check)};
    if (selected == d.serve) return cli::Serve{d.serve_model->results().front(), flag(d.serve_stop)};
    if (selected == d.models) {
        cli::Models models{flag(d.models_json), std::nullopt};
        // Null for plain "models"; it equals none of the handles below, so the action stays unset.
        const CLI::App* action = chain.size() > 2 ? chain[2] : nullptr;
        if (action == d.models_list) models.action = cli::ModelsList{};
        else if (action == d.models_available) models.action = cli::ModelsAvailable{};
        else if (action == d.models_deploy)
            models.action = cli::ModelsDeploy{d.models_deploy_model->results().front(), flag(d.models_deploy_wait)};
        else if (action == d.models_remove) models.action = cli::ModelsRemove{d.models_remove_model->results().front()};
        return models;
    }
    if (selected == d.service) {
        // parse_cli refuses a "service" chain shorter than three before it calls decode, which is
        // what makes this index valid.
        const CLI::App* action = chain[2];
        if (action == d.service_install) return cli::Service{ServiceAction::Install};
        if (action == d.service_uninstall) return cli::Service{ServiceAction::Uninstall};
        if (action == d.service_start) return cli::Service{ServiceAction::Start};
        return cli::Service{ServiceAction::Stop};
    }
    if (selected == d.reset) return cli::Reset{flag(d.reset_hard), flag(d.reset_artifacts)};
    // Whatever matched nothing above decodes as "uninstall", so a new command needs its own test
    // before this line.
    return cli::Uninstall{flag(d.uninstall_keep_registration)};
}

// The parser's message as one line.
std::string describe(const CLI::Error& e) {
    std::string message = e.what();
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

// `--name` is another spelling of `--device-name`: together they give the option twice.
std::optional<std::string> alias_given_twice(const Definition& d, const CLI::App* selected) {
    // Adds the counts of both spellings: "--device-name a --name b" gives 1 + 1 and "--name a
    // --name b" gives 0 + 2, both over 1. The aliases keep every value so that this sum is right.
    const auto twice = [](const CLI::Option* a, const CLI::Option* b) { return a->count() + b->count() > 1; };
    if ((selected == d.setup && twice(d.setup_device_name, d.setup_name)) ||
        (selected == d.register_ && twice(d.register_device_name, d.register_name)))
        return std::string("the argument '--device-name' cannot be used multiple times");
    return std::nullopt;
}

// "--option=" gives the option an empty value, as "--option \"\"" does; the parser would
// otherwise take it for a missing value.
std::vector<std::string> with_empty_values_split(const std::vector<std::string>& args) {
    // For example "setup --token=" becomes "setup", "--token" and an empty word. Word 0, the
    // program path, is copied as it is, and so is all that follows a bare "--", where "--x=" can
    // be a model name.
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (i > 0 && !options_ended && word == "--") options_ended = true;
        // More than three characters means at least one between the dashes and the '='. That '='
        // must be the first in the word as well as the last: "--fleet-key=ab=" has the value "ab="
        // and stays whole.
        if (i > 0 && !options_ended && word.size() > 3 && word.starts_with("--") && word.ends_with('=') &&
            word.find('=') == word.size() - 1) {
            out.push_back(word.substr(0, word.size() - 1));
            out.emplace_back();
            continue;
        }
        out.push_back(word);
    }
    return out;
}

// The option `name` as seen from `app`: its own, or its parent's for an action that hands
// its options up.
const CLI::Option* find_option(const CLI::App* app, const std::string& name) {
    // "models deploy --json" finds nothing on deploy, which falls through, and then finds the
    // option on models. "setup --json" stops at setup, which does not fall through, so the option
    // is unknown there.
    for (; app != nullptr; app = app->get_parent()) {
        if (const CLI::Option* option = app->get_option_no_throw(name)) return option;
        if (!app->get_fallthrough()) break;
    }
    return nullptr;
}

// The commands whose one positional word is a model name.
bool takes_model_name(const Definition& d, const CLI::App* app) {
    return app == d.serve || app == d.models_deploy || app == d.models_remove;
}

// The faults the parser lets through or words badly: a word after "--", an option value
// that is another option, a value given to a flag, an unknown option and a text value that
// is not UTF-8. Each is a usage error that names the word or option at fault.
std::optional<CliExit> check_words(const Definition& d, const std::vector<std::string>& args) {
    // Follows the command names from the top, growing the chain at each one, so an error shows the
    // usage of the command it occurred in. The first fault ends the scan; an empty result only
    // means that the parser may go on, not that the words are valid.
    std::vector<const CLI::App*> chain{&d.app};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        const CLI::App* current = chain.back();
        if (is_help_command(d, current)) return std::nullopt;  // its words are command names
        if (word == "--") {
            // What follows is a model name, even one that starts with '-'; the parser takes it
            // as the command's MODEL and counts the words.
            if (takes_model_name(d, current)) return std::nullopt;
            if (i + 1 < args.size())
                return usage_error(d, chain, fmt::format("unexpected argument '{}' found", args[i + 1]));
            return std::nullopt;
        }
        // An empty word or a lone '-' counts as a plain word. One that names no subcommand is
        // skipped, since it is a MODEL or something for the parser to report.
        if (word.size() < 2 || word.front() != '-') {
            for (const CLI::App* sub : current->get_subcommands({}))
                if (sub->get_name() == word) {
                    chain.push_back(sub);
                    break;
                }
            continue;
        }
        const auto equals = word.find('=');
        const bool is_long = word.starts_with("--");
        const std::string name = is_long ? word.substr(0, equals) : word;
        const CLI::Option* option = find_option(current, name);
        if (option == nullptr) {
            if (takes_model_name(d, current))
                return usage_error(d, chain,
                                   fmt::format("unknown option '{}' (a model name that starts with '-' is given "
                                               "after '--': {} -- {})",
                                               name, command_path(chain), word));
            return usage_error(d, chain, fmt::format("unknown option '{}'", name));
        }
        // An expected maximum of zero values marks a flag. Messages show other options with their
        // value name, as in "--token <JWT>".
        const bool is_flag = option->get_expected_max() == 0;
        const std::string shown = is_flag ? name : fmt::format("{} <{}>", name, option->get_type_name());
        if (is_flag) {
            if (is_long && equals != std::string::npos)
                return usage_error(d, chain,
                                   fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                               word.substr(equals + 1), name));
            continue;
        }
        std::string value;
        if (is_long && equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else {
            if (i + 1 >= args.size()) continue;  // the parser reports the missing value
            // A following word with a leading '-' is taken for an option, not a value: "--token
            // --device-id" is an error about "--token <JWT>", while "--token=-x" passes.
            if (args[i + 1].starts_with('-'))
                return usage_error(d, chain,
                                   fmt::format("a value is required for '{}' but none was supplied (a value "
                                               "that starts with '-' is given as {}=VALUE)",
                                               shown, name));
            value = args[++i];
        }
        if (std::find(d.text_options.begin(), d.text_options.end(), option) != d.text_options.end() &&
            !qelt_core::is_valid_utf8(value))
            return usage_error(d, chain, fmt::format("invalid value for '{}': invalid UTF-8 was detected", shown));
    }
    return std::nullopt;
}

}  // namespace

std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
    auto d = build_cli_command();
    if (!args.empty()) {
        // Usage lines name the program as it was started.
        const std::string started_as = fs::path(args.front()).filename().string();
        if (!started_as.empty()) d->app.name(started_as);
    }
    // Sees the words as typed, before the split, so it can tell "--json=" from "--json" followed
    // by an empty word. Its faults also come before help: "setup --help --bogus" is a usage error.
    if (auto fault = check_words(*d, args)) return std::unexpected(std::move(*fault));
    const auto words = with_empty_values_split(args);
    // CLI11 takes the vector in reverse order and works from its back, so the program path ends up
    // last and is popped.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program path
    try {
        // The help and version requests derive from ParseError, so their handlers have to come
        // before the general one. help() gives the text of the selected command, as for "setup
        // --help".
        d->app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return std::unexpected(CliExit{d->app.help(), false, 0});
    } catch (const CLI::CallForAllHelp&) {
        return std::unexpected(CliExit{d->app.help("", CLI::AppFormatMode::All), false, 0});
    } catch (const CLI::CallForVersion&) {
        return std::unexpected(CliExit{std::string(kVersionLine) + "\n", false, 0});
    } catch (const CLI::ParseError& e) {
        // A failed parse still leaves the commands it had reached selected, which gives the usage
        // line its command.
        const auto chain = selected_chain(d->app);
        // `service` alone shows what it can do, as a usage error.
        if (chain.back() == d->service && dynamic_cast<const CLI::RequiredError*>(&e)) {
            // Tells "service" alone, which gets its help, from "service bogus", which gets an
            // error naming "bogus"; both arrive as a RequiredError.
            const auto unknown = d->service->remaining();
            if (unknown.empty())
                return std::unexpected(CliExit{help_text(d->service, command_path(chain)), true, kUsageExitStatus});
            return std::unexpected(usage_error(*d, chain, fmt::format("unrecognized subcommand '{}'", unknown.front())));
        }
        return std::unexpected(usage_error(*d, chain, describe(e)));
    }

    const auto chain = selected_chain(d->app);
    for (const auto& [help, words] : d->help_commands) {
        if (chain.back() != help) continue;
        // Help and an unknown word both leave as a CliExit, because there is no command to run in
        // either case.
        auto shown = resolve_help(*d, chain, words);
        return std::unexpected(shown ? *shown : shown.error());
    }
    if (chain.size() == 1) return Cli{};
    // Has to come before decode, which would take the value of "--device-name" and drop the alias
    // silently.
    if (auto twice = alias_given_twice(*d, chain[1])) return std::unexpected(usage_error(*d, chain, *twice));
    if (chain[1] == d->service && chain.size() < 3)  // the grammar requires it; never trust that blindly
        return std::unexpected(usage_error(*d, chain, "a subcommand is required but one was not provided"));
    return Cli{decode(*d, chain[1], chain)};
}

std::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_cli(args);
}

// The words must stand in the order of the alternatives of CliCommand, because the variant's index
// picks one. The assertion catches a missing word, not two in each other's place.
std::string_view command_word(const CliCommand& command) {
    static constexpr std::string_view kWords[] = {"run",   "setup",  "register", "self-check", "status", "update",
                                                  "serve", "models", "service",  "reset",      "uninstall"};
    static_assert(std::size(kWords) == std::variant_size_v<CliCommand>);
    return kWords[command.index()];
}

}  // namespace quorvane
