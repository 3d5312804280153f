#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "cli.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "self_check.hpp"

namespace {

namespace cli = quorvane::cli;

template <typename... Arms>
struct Overloaded : Arms... {
    using Arms::operator()...;
};
template <typename... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

int fail(std::string_view text) {
    std::fputs(fmt::format("error: {}\n", text).c_str(), stderr);
    return 1;
}

int not_available(std::string_view what) { return fail(fmt::format("{} is not available in this build yet", what)); }

// One arm per command, so that each command's own work slots in where it belongs.
int dispatch(const quorvane::CliCommand& command, [[maybe_unused]] const std::filesystem::path& data_root) {
    const auto word = fmt::format("`{}`", quorvane::command_word(command));
    return std::visit(Overloaded{
                          [&](const cli::Run&) { return not_available(word); },
                          [&](const cli::Setup&) { return not_available(word); },
                          [&](const cli::Register&) { return not_available(word); },
                          [&](const cli::SelfCheck&) { return quorvane::run_self_check(); },
                          [&](const cli::Status&) { return not_available(word); },
                          [&](const cli::Update&) { return not_available(word); },
                          [&](const cli::Serve&) { return not_available(word); },
                          [&](const cli::Models&) { return not_available(word); },
                          [&](const cli::Service&) { return not_available(word); },
                          [&](const cli::Reset&) { return not_available(word); },
                          [&](const cli::Uninstall&) { return not_available(word); },
                      },
                      command);
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = quorvane::parse_cli(argc, argv);
    if (!parsed) {
        const auto& exit = parsed.error();
        std::fputs(exit.text.c_str(), exit.to_stderr ? stderr : stdout);
        return exit.status;
    }
    // A staged executable is vetted by this line alone: nothing else may run before it.
    if (parsed->command && std::holds_alternative<cli::SelfCheck>(*parsed->command)) return quorvane::run_self_check();

    const auto data_root = qelt_core::resolve_data_root();
    // Client commands keep standard output for their results.
    qelt_core::log::init({.console = true, .console_to_stderr = true});

    if (!parsed->command) return not_available("starting the agent");
    return dispatch(*parsed->command, data_root);
}
