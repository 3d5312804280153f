/*
 * Pins down the command line grammar of parse_cli, mostly through tables that pair a list of
 * arguments with what it must give. A parse ends either in a value that holds the chosen command,
 * or in an exit that holds a status, a text and the choice of stream. Requests for help or the
 * version are exits with status 0 that stay off standard error, and usage errors are exits with
 * status 2 that go there. Only the parser and the small lookup of command words are called, so no
 * command is carried out.
 */
#include <gtest/gtest.h>

#include "cli.hpp"

using namespace quorvane;
namespace c = quorvane::cli;

namespace {

// Puts a program path in front of the given words, as argv has it. The parser takes the program's
// name from this first entry, so the usage texts in these tests read "Usage: quorvane".
std::vector<std::string> words(std::initializer_list<const char*> rest) {
    std::vector<std::string> args{"/usr/bin/quorvane"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

// Joins the words for failure messages and leaves out the program path at index 0: words({"serve",
// "m"}) becomes "serve m".
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) out += (i > 1 ? " " : "") + args[i];
    return out;
}

}  // namespace

// Paths and other texts differ in the bytes they take. A lone \xff is kept as it is in the path
// for --diagnostics, while the table of usage errors has --token, --name and the model refuse such
// bytes as invalid UTF-8.
TEST(CliParse, CommandsAndTheirOptions) {
    struct Case {
        std::vector<std::string> args;
        // Empty when no subcommand was given, which counts as a successful parse and not as a
        // usage error.
        std::optional<CliCommand> command;
    };
    // Whole command values are compared, so a field that a row doesn't name must have kept its
    // default. Several rows come in pairs that must agree: --name fills the same field as
    // --device-name, "--key value" equals "--key=value", and --json for models may stand before or
    // after the action. The form with "=" is also the way to pass a value that starts with a dash,
    // as in --diagnostics=--json; with a space instead, the same words are an error.
    const Case cases[] = {
        {words({}), std::nullopt},
        {words({"run"}), c::Run{}},
        {words({"self-check"}), c::SelfCheck{}},
        {words({"setup"}), c::Setup{}},
        {words({"setup", "--import", "/tmp/configs", "--device-name", "lab"}),
         c::Setup{.import = "/tmp/configs", .device_name = "lab"}},
        {words({"setup", "--registration-key", "k"}), c::Setup{.registration_key = "k"}},
        {words({"setup", "--registration-key=k", "--token", "jwt"}), c::Setup{.registration_key = "k", .token = "jwt"}},
        {words({"setup", "--registration-key", "k", "--device-id", "d1"}),
         c::Setup{.registration_key = "k", .device_id = "d1"}},
        {words({"setup", "--fleet-key", "file:/etc/fleet", "--name", "n1"}),
         c::Setup{.fleet_key = "file:/etc/fleet", .device_name = "n1"}},
        {words({"setup", "--device-name", "only"}), c::Setup{.device_name = "only"}},
        {words({"setup", "--registration-key", ""}), c::Setup{.registration_key = ""}},
        {words({"setup", "--registration-key="}), c::Setup{.registration_key = ""}},
        {words({"register"}), c::Register{}},
        {words({"register", "--registration-key", "rk"}), c::Register{.registration_key = "rk"}},
        {words({"register", "--fleet-key", "fk", "--device-name", "box"}),
         c::Register{.fleet_key = "fk", .device_name = "box"}},
        {words({"register", "--name", "box"}), c::Register{.device_name = "box"}},
        {words({"register", "--name=box"}), c::Register{.device_name = "box"}},
        {words({"register", "--registration-key=-k-"}), c::Register{.registration_key = "-k-"}},
        {words({"status", "--diagnostics=--json"}), c::Status{.diagnostics = "--json"}},
        {words({"status"}), c::Status{}},
        {words({"status", "--json"}), c::Status{.json = true}},
        {words({"status", "--diagnostics", "/tmp/d.txt", "--json"}), c::Status{.json = true, .diagnostics = "/tmp/d.txt"}},
        {words({"status", "--diagnostics", "/tmp/\xff.txt"}), c::Status{.diagnostics = "/tmp/\xff.txt"}},
        {words({"update"}), c::Update{}},
        {words({"update", "--check"}), c::Update{.check = true}},
        {words({"serve", "m"}), c::Serve{.model = "m"}},
        {words({"serve", "m", "--stop"}), c::Serve{.model = "m", .stop = true}},
        {words({"serve", "--stop", "m"}), c::Serve{.model = "m", .stop = true}},
        {words({"serve", "run"}), c::Serve{.model = "run"}},  // a model may share a command's word
        {words({"models"}), c::Models{}},
        {words({"models", "--json"}), c::Models{.json = true}},
        {words({"models", "list"}), c::Models{.action = c::ModelsList{}}},
        {words({"models", "--json", "available"}), c::Models{.json = true, .action = c::ModelsAvailable{}}},
        {words({"models", "available", "--json"}), c::Models{.json = true, .action = c::ModelsAvailable{}}},
        {words({"models", "deploy", "qwen"}), c::Models{.action = c::ModelsDeploy{.model = "qwen"}}},
        {words({"models", "deploy", "--wait", "qwen", "--json"}),
         c::Models{.json = true, .action = c::ModelsDeploy{.model = "qwen", .wait = true}}},
        {words({"models", "remove", "qwen"}), c::Models{.action = c::ModelsRemove{.model = "qwen"}}},
        // A model name that starts with '-' is given after "--", where no word is an option.
        {words({"serve", "--", "-m"}), c::Serve{.model = "-m"}},
        {words({"serve", "--stop", "--", "--stop"}), c::Serve{.model = "--stop", .stop = true}},
        {words({"serve", "--", "m"}), c::Serve{.model = "m"}},
        {words({"models", "deploy", "--wait", "--", "-q"}), c::Models{.action = c::ModelsDeploy{.model = "-q", .wait = true}}},
        {words({"models", "remove", "--", "--json"}), c::Models{.action = c::ModelsRemove{.model = "--json"}}},
        {words({"service", "install"}), c::Service{ServiceAction::Install}},
        {words({"service", "uninstall"}), c::Service{ServiceAction::Uninstall}},
        {words({"service", "start"}), c::Service{ServiceAction::Start}},
        {words({"service", "stop"}), c::Service{ServiceAction::Stop}},
        {words({"reset"}), c::Reset{}},
        {words({"reset", "--hard", "--artifacts"}), c::Reset{.hard = true, .artifacts = true}},
        {words({"uninstall"}), c::Uninstall{}},
        {words({"uninstall", "--keep-registration"}), c::Uninstall{.keep_registration = true}},
    };
    // Inside the loop c is the table row and hides the namespace alias of that name.
    for (const auto& c : cases) {
        const auto parsed = parse_cli(c.args);
        // Stops at the first row that fails, because the next check reads the command, which a
        // failed parse doesn't have.
        ASSERT_TRUE(parsed) << joined(c.args) << ": " << parsed.error().text;
        EXPECT_EQ(parsed->command, c.command) << joined(c.args);
    }
}

// Some options depend on each other. --token and --device-id each need --registration-key and
// exclude one another, and setup takes only one of --import, --registration-key and --fleet-key.
// That is why the row that repeats --token also passes a key: without it the missing key would be
// a second mistake in the same line.
TEST(CliParse, UsageErrorsExitWithTwoOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // a part of the error line
    };
    // Repeats are counted by option and not by spelling: --device-name with --name is one option
    // given twice, and it is reported as --device-name even if only the alias was typed. An
    // invalid value, however, is reported under the spelling used. In the same way --json before
    // and after a models action counts as two. Rows that give just the option or word leave the
    // rest of the wording free, while the longer ones fix it.
    const Case cases[] = {
        {words({"--json", "models"}), "--json"},
        {words({"status", "--version"}), "--version"},
        {words({"bogus"}), "bogus"},
        {words({"status", "--bogus"}), "--bogus"},
        {words({"service", "restart"}), "unrecognized subcommand 'restart'"},
        {words({"models", "purge"}), "purge"},
        {words({"serve"}), "MODEL is required"},
        {words({"serve", "m", "n"}), "not expected: n"},
        {words({"models", "deploy"}), "MODEL is required"},
        {words({"models", "deploy", "m", "list"}), "not expected: list"},
        {words({"status", "--diagnostics"}), "--diagnostics"},
        {words({"update", "--check", "--check"}), "--check"},
        {words({"status", "--json", "--json"}), "--json"},
        {words({"models", "--json", "available", "--json"}), "--json"},
        {words({"setup", "--token", "a", "--token", "b", "--registration-key", "k"}), "--token"},
        {words({"register", "--device-name", "a", "--name", "b"}), "'--device-name' cannot be used multiple times"},
        {words({"register", "--name", "a", "--name", "b"}), "'--device-name' cannot be used multiple times"},
        {words({"setup", "--token", "t"}), "--token requires --registration-key"},
        {words({"setup", "--device-id", "d"}), "--device-id requires --registration-key"},
        {words({"setup", "--registration-key", "k", "--device-id", "d", "--token", "t"}), "excludes"},
        {words({"setup", "--fleet-key", "f", "--registration-key", "k"}), "excludes"},
        {words({"setup", "--import", "p", "--fleet-key", "f"}), "excludes"},
        {words({"setup", "--import", "p", "--registration-key", "k"}), "excludes"},
        {words({"register", "--registration-key", "k", "--fleet-key", "f"}), "excludes"},
        {words({"setup", "--token", "\xff", "--registration-key", "k"}), "invalid UTF-8"},
        {words({"serve", "\xc3"}), "invalid UTF-8"},
        {words({"help", "nope"}), "unrecognized subcommand 'nope'"},
        {words({"run", "extra"}), "extra"},
        {words({"self-check", "--json"}), "--json"},
        // A word after "--" is never taken as a subcommand or a value.
        {words({"--", "status"}), "unexpected argument 'status' found"},
        {words({"--", "setup"}), "unexpected argument 'setup' found"},
        {words({"--", "serve", "m"}), "unexpected argument 'serve' found"},
        {words({"status", "--", "m"}), "unexpected argument 'm' found"},
        {words({"serve", "m", "--", "-n"}), "not expected: -n"},
        {words({"serve", "--", "-m", "--stop"}), "not expected: --stop"},
        {words({"models", "deploy", "--", "\xc3"}), "invalid UTF-8"},
        // Without "--" such a name is an unknown option, and the error says where it goes.
        {words({"models", "deploy", "-qwen"}), "is given after '--': quorvane models deploy -- -qwen"},
        // An option's value never is the next option.
        {words({"status", "--diagnostics", "--json"}), "a value is required for '--diagnostics <PATH>'"},
        {words({"register", "--registration-key", "--device-name"}),
         "a value is required for '--registration-key <KEY>'"},
        {words({"setup", "--import", "-h"}), "a value is required for '--import <PATH>'"},
        // A flag takes no value, whatever the value.
        {words({"status", "--json=true"}), "unexpected value 'true' for '--json'"},
        {words({"status", "--json=false"}), "unexpected value 'false' for '--json'"},
        {words({"status", "--json="}), "unexpected value '' for '--json'"},
        {words({"reset", "--hard=true"}), "unexpected value 'true' for '--hard'"},
        {words({"models", "list", "--json=1"}), "unexpected value '1' for '--json'"},
        {words({"status", "--help=x"}), "unexpected value 'x' for '--help'"},
        // Unknown options are called options, and an invalid text names its option.
        {words({"service", "--bogus"}), "unknown option '--bogus'"},
        {words({"models", "deploy", "--bogus", "m"}), "unknown option '--bogus'"},
        {words({"status", "-x"}), "unknown option '-x'"},
        {words({"register", "--name", "\xff"}), "invalid value for '--name <NAME>': invalid UTF-8"},
        {words({"register", "--device-name=\xff"}), "invalid value for '--device-name <NAME>': invalid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_cli(c.args);
        ASSERT_FALSE(parsed) << joined(c.args);
        // All these errors share one shape, whatever their cause: status 2, standard error, a text
        // that opens with "error: " and a usage line that names the program.
        const auto& exit = parsed.error();
        EXPECT_EQ(exit.status, 2) << joined(c.args);
        EXPECT_TRUE(exit.to_stderr) << joined(c.args);
        EXPECT_TRUE(exit.text.starts_with("error: ")) << joined(c.args) << ": " << exit.text;
        EXPECT_NE(exit.text.find(c.message), std::string::npos) << joined(c.args) << ": " << exit.text;
        EXPECT_NE(exit.text.find("Usage: quorvane"), std::string::npos) << joined(c.args) << ": " << exit.text;
    }
}

TEST(CliParse, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        // Only the beginning is compared, so the listings further down a page can change without
        // touching these rows.
        std::string starts_with;
    };
    // A page can be reached by an option after the command, by help in front of the whole path, or
    // by help inside a group. So "models deploy -h", "help models deploy" and "models help deploy"
    // must all open the same page, and the usage line in the second row of the text proves that it
    // is the page of deploy and not that of models.
    const Case cases[] = {
        {words({"--help"}), "Quorvane Qelt device agent\nUsage: quorvane"},
        {words({"-h"}), "Quorvane Qelt device agent\n"},
        {words({"help"}), "Quorvane Qelt device agent\n"},
        {words({"status", "--help"}), "Show agent status\nUsage: quorvane status"},
        {words({"models", "deploy", "-h"}), "Ask Control to deploy a model to this device\nUsage: quorvane models deploy"},
        {words({"help", "models", "deploy"}), "Ask Control to deploy a model to this device\nUsage: quorvane models deploy"},
        {words({"models", "help", "deploy"}), "Ask Control to deploy a model to this device\nUsage: quorvane models deploy"},
        {words({"service", "--help"}), "Manage the OS service\nUsage: quorvane service"},
        {words({"service", "help"}), "Manage the OS service\n"},
        {words({"self-check", "--help"}), "Verify this binary is sound (exit 0). Hidden:"},
        {words({"--version"}), "quorvane 2.0.0\n"},
        {words({"-V"}), "quorvane 2.0.0\n"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_cli(c.args);
        // Help arrives on the error side of the result although nothing went wrong: there is no
        // command to carry out, only a text to print before leaving with status 0.
        ASSERT_FALSE(parsed) << joined(c.args);
        EXPECT_EQ(parsed.error().status, 0) << joined(c.args);
        EXPECT_FALSE(parsed.error().to_stderr) << joined(c.args);
        EXPECT_TRUE(parsed.error().text.starts_with(c.starts_with)) << joined(c.args) << ":\n" << parsed.error().text;
    }
    // The table compares just the beginning, so this makes sure that nothing follows the version
    // line.
    EXPECT_EQ(parse_cli(words({"--version"})).error().text, "quorvane 2.0.0\n");
}

TEST(CliParse, ServiceWithoutActionShowsItsHelpAsAUsageError) {
    // Plain "models" parses to a command without an action, but service has no such default, so
    // leaving its action out is a usage error.
    const auto parsed = parse_cli(words({"service"}));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_TRUE(parsed.error().to_stderr);
    // The text is the help page itself, without the "error: " line that the table of usage errors
    // demands. Only the status and the stream tell this apart from asking for help.
    EXPECT_EQ(parsed.error().text, parse_cli(words({"service", "--help"})).error().text);
}

TEST(CliParse, HelpListings) {
    const auto top = parse_cli(words({"--help"})).error().text;
    // The line break and two spaces in front and the space behind tie each word to the first
    // column of the listing. Without them "run" could be found inside a longer word, or "models"
    // in a description.
    for (const char* word : {"run", "setup", "register", "status", "update", "serve", "models", "service", "reset",
                             "uninstall", "help"})
        EXPECT_NE(top.find(std::string("\n  ") + word + " "), std::string::npos) << word;
    // The hidden command still parses and has a help page of its own; it is only kept out of the
    // listing.
    EXPECT_EQ(top.find("self-check"), std::string::npos);
    // Definition order is listing order.
    EXPECT_LT(top.find("\n  run "), top.find("\n  setup "));
    EXPECT_LT(top.find("\n  reset "), top.find("\n  uninstall "));

    const auto setup = parse_cli(words({"setup", "--help"})).error().text;
    EXPECT_NE(setup.find("--device-name NAME"), std::string::npos);
    EXPECT_NE(setup.find("--import PATH"), std::string::npos);
    EXPECT_NE(setup.find("Headless fleet enrollment: the key itself or file:<path>"), std::string::npos);
    // This can't match inside "--device-name NAME", where a single dash stands before "name".
    EXPECT_EQ(setup.find("--name "), std::string::npos);  // the alias stays out of the help

    const auto status = parse_cli(words({"status", "--help"})).error().text;
    const auto json_line_start = status.find("  --json");
    ASSERT_NE(json_line_start, std::string::npos);
    // Cuts out the one line for --json, without its line break, so that text on later lines can't
    // affect the check.
    const auto json_line = status.substr(json_line_start, status.find('\n', json_line_start) - json_line_start);
    // "  --json" is 8 characters long, two spaces and six more, so the search from index 8 sees
    // only what follows the option. Finding nothing but spaces there means that the description is
    // empty.
    EXPECT_EQ(json_line.find_first_not_of(' ', 8), std::string::npos) << json_line;  // no help text

    const auto register_help = parse_cli(words({"register", "--help"})).error().text;
    EXPECT_NE(register_help.find("QUORVANE_REGISTRATION_KEY"), std::string::npos);
}

// The value of --json is kept in the models command and not in its action, yet the option may
// follow the action. Each action's help therefore has to list it too, and only once.
TEST(CliParse, ModelsActionsListTheGlobalJsonInTheirHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string own_option;  // empty: the action has none besides the help
    };
    const Case cases[] = {
        {words({"models", "--help"}), ""},
        {words({"models", "list", "--help"}), ""},
        {words({"models", "available", "-h"}), ""},
        {words({"models", "deploy", "--help"}), "  --wait "},
        {words({"models", "remove", "--help"}), ""},
        {words({"help", "models", "list"}), ""},
        {words({"models", "help", "deploy"}), "  --wait "},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_cli(c.args);
        ASSERT_FALSE(parsed) << joined(c.args);
        const std::string& help = parsed.error().text;
        // The later searches start from this heading, so a mention of an option in the description
        // or the usage line above it isn't taken for its entry in the list.
        const auto options = help.find("\nOptions:\n");
        ASSERT_NE(options, std::string::npos) << joined(c.args) << ":\n" << help;
        const auto json = help.find("\n  --json ", options);
        ASSERT_NE(json, std::string::npos) << joined(c.args) << ":\n" << help;
        // The match at json starts with a line break and two spaces, which puts the option itself
        // at json + 3. A search from json + 4 skips that entry and can find only a second one.
        EXPECT_EQ(help.find("--json", json + 4), std::string::npos) << joined(c.args) << ": listed twice\n" << help;
        // Takes the line from just after its leading line break up to the next one. With json at
        // 40 and the next break at 75, that is 75 - 40 - 1 = 34 characters, from 41 to 74.
        const auto line = help.substr(json + 1, help.find('\n', json + 1) - json - 1);
        EXPECT_NE(line.find("Print JSON, for scripts"), std::string::npos) << joined(c.args) << ": " << line;
        // With --wait this also shows that an action's own options stay listed beside the one it
        // shares with the others.
        if (!c.own_option.empty()) {
            EXPECT_NE(help.find(c.own_option, options), std::string::npos) << joined(c.args);
        }
    }
    // Only the models actions take it: the other commands' help stays their own.
    EXPECT_EQ(parse_cli(words({"serve", "--help"})).error().text.find("--json"), std::string::npos);
    EXPECT_EQ(parse_cli(words({"service", "install", "--help"})).error().text.find("--json"), std::string::npos);
}

TEST(CliParse, UsageNamesTheProgramAsStarted) {
    // Only the last part of the path is shown, so "./build/qv" becomes "qv". This test builds its
    // arguments by hand because words() always starts with the same program path.
    const auto parsed = parse_cli(std::vector<std::string>{"./build/qv", "serve"});
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().text.find("Usage: qv serve"), std::string::npos) << parsed.error().text;
}

TEST(CliParse, CommandWords) {
    // Goes the opposite way from parsing, from a command value back to the word that selects it,
    // including the dash in "self-check" that a type name can't have. For models the result is the
    // group's word, here with no action set.
    EXPECT_EQ(command_word(c::SelfCheck{}), "self-check");
    EXPECT_EQ(command_word(c::Models{}), "models");
    EXPECT_EQ(command_word(c::Uninstall{}), "uninstall");
}
