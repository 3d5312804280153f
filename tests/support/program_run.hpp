#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace qelt_test {

// Environment changes for one run of the program: a value sets the variable, none unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProgramResult {
    int status = -1;  // the exit status; -1 when it ended by a signal or did not end in time
    std::string out;
    std::string err;
};

// The built quorvane executable, started as a user would start it (no shell), with the
// process's environment changed by `env`; standard output and error are captured.
class Program {
public:
    // With a launcher (a program and its arguments, such as "unshare" and its options) the
    // launcher is started with the executable and `args` after its own.
    Program(std::vector<std::string> args, const EnvChanges& env, std::vector<std::string> launcher = {});
    ~Program();  // kills a program that is still running
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signal_number) const;
    // Waits for the end; none when it did not end within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();

    std::string out() const;
    std::string err() const;

private:
    TempDir streams_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Starts the program and waits for its end.
ProgramResult run_program(std::vector<std::string> args, const EnvChanges& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qelt_test
