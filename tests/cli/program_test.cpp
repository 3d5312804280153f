/*
 * Runs the built executable through a shell and checks what a caller sees: the exit status and
 * which stream carries which text. Success gives 0 with the result on stdout; a failed command
 * gives 1 and wrong usage 2, both with stdout left empty.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/env_guard.hpp"

namespace {

struct Run {
    int status;
    std::string out;
    std::string err;
};

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the built executable as a user would, with its own sandboxed home.
Run run_quorvane(const std::string& arguments) {
    // Must outlive the two `read` calls in the return statement, because the captured streams are
    // files in its folder.
    qelt_test::SandboxHome home;
    const auto out = home.base() / "stdout";
    const auto err = home.base() / "stderr";
    // The paths are quoted for the shell, while `arguments` is left bare so that the shell splits
    // it into words.
    const std::string command = std::string("'") + QELT_EXECUTABLE + "' " + arguments + " >'" + out.string() +
                                "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    // `system` returns a wait status, not an exit code; -1 marks a process that didn't exit
    // normally and equals none of the expected statuses.
    return Run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(out), read(err)};
}

}  // namespace

TEST(Program, ExitStatusesAndStreams) {
    const auto version = run_quorvane("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorvane 2.0.0\n");
    EXPECT_EQ(version.err, "");

    const auto check = run_quorvane("self-check");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "quorvane 2.0.0 self-check ok\n");

    const auto service = run_quorvane("service");
    EXPECT_EQ(service.status, 2);
    EXPECT_EQ(service.out, "");
    EXPECT_TRUE(service.err.starts_with("Manage the OS service\n")) << service.err;

    const auto usage = run_quorvane("update --check --check");
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_TRUE(usage.err.starts_with("error: ")) << usage.err;

    const auto pending = run_quorvane("status --json");
    EXPECT_EQ(pending.status, 1);
    EXPECT_EQ(pending.out, "");
    EXPECT_TRUE(pending.err.starts_with("error: ")) << pending.err;
    EXPECT_EQ(pending.err.find('\n'), pending.err.size() - 1) << pending.err;  // exactly one line
}
