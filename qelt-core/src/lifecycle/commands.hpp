#pragma once

#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "system/process.hpp"

// Outside tools as the installation runs them: to their end, their outcome told apart only as
// far as each caller needs it.
namespace qelt_core::lifecycle {

// Waits for the child however long it takes (the tools here end on their own).
system::ExitStatus wait_to_end(system::Process& child);

// Runs the program with every standard stream on the null device: true only for exit
// status 0. A program that can't be started, fails or is killed is simply false.
bool run_command_ok(const std::string& program, const std::vector<std::string>& args);

// "exit status: 1", or "signal: 9 (SIGKILL)" for a child ended by a signal.
std::string describe_exit(const system::ExitStatus& status);

// The command line as an error shows it: the program and each argument in double quotes,
// separated by blanks.
std::string describe_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace qelt_core::lifecycle
