/*
 * Runs outside tools to their end and words their outcome for messages. run_command_ok() silences
 * the child's streams, then leaves the waiting to wait_to_end(), which repeats one-hour waits
 * until a status arrives, so a tool that hangs blocks its caller.
 */
#include "lifecycle/commands.hpp"

#include <cstring>

#include <fmt/format.h>

#include "foundation/log.hpp"

namespace qelt_core::lifecycle {

system::ExitStatus wait_to_end(system::Process& child) {
    for (;;) {
        if (auto status = child.wait_for(std::chrono::hours(1))) return *status;
    }
}

bool run_command_ok(const std::string& program, const std::vector<std::string>& args) {
    system::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.stdin_null = true;
    spec.stdout_to = system::Redirect::null();
    spec.stderr_to = system::Redirect::null();
    auto child = system::Process::spawn(spec);
    if (!child) return false;
    return wait_to_end(*child).success();
}

std::string describe_exit(const system::ExitStatus& status) {
    if (status.signal == 0) return fmt::format("exit status: {}", status.code);
    // sigabbrev_np gives null for a number it has no abbreviation for, such as a real-time signal;
    // the text then shows the number alone.
    if (const char* name = ::sigabbrev_np(status.signal))
        return fmt::format("signal: {} (SIG{})", status.signal, name);
    return fmt::format("signal: {}", status.signal);
}

std::string describe_command(const std::string& program, const std::vector<std::string>& args) {
    std::string text = log::debug_quoted(program);
    for (const std::string& arg : args) (text += ' ') += log::debug_quoted(arg);
    return text;
}

}  // namespace qelt_core::lifecycle
