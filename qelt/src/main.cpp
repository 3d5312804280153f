#include <cstdio>
#include <variant>

#include "cli.hpp"
#include "entry.hpp"
#include "foundation/paths.hpp"
#include "self_check.hpp"
#if QELT_DESKTOP
#include "ui/gtk/window_processes.hpp"
#include "ui/gtk/window_role.hpp"
#endif

int main(int argc, char** argv) {
    namespace cli = quorvane::cli;
#if QELT_DESKTOP
    // A window of the running agent, started by it: no command line of a person's.
    if (argc > 1 && argv[1] == quorvane::ui::gtk::kWindowRole) quorvane::ui::gtk::run_window_role(argc, argv);
#endif
    auto parsed = quorvane::parse_cli(argc, argv);
    if (!parsed) {
        const auto& exit = parsed.error();
        std::fputs(exit.text.c_str(), exit.to_stderr ? stderr : stdout);
        return exit.to_stderr ? exit.status : quorvane::with_output_delivered(exit.status);
    }
    // A staged executable is vetted by this line alone: nothing else may run before it.
    if (parsed->command && std::holds_alternative<cli::SelfCheck>(*parsed->command)) return quorvane::run_self_check();

    const auto data_root = qelt_core::resolve_data_root();
    quorvane::set_up_logging(quorvane::logging_plan(parsed->command, data_root), data_root);

    if (!parsed->command) return quorvane::plain_start(data_root);
    if (std::holds_alternative<cli::Run>(*parsed->command)) return quorvane::run_agent(data_root);
    return quorvane::run_client_command(std::move(*parsed->command), data_root);
}
