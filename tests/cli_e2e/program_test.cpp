/*
 * Checks what a shell script calling the program relies on: the exit status, and which text goes
 * to which stream. Status 0 is success, 1 a command that failed, 2 a command line that cannot be
 * used. Each test makes its own sandbox home before it starts the program, so files such as the
 * session or the agent log can be looked for afterwards. Enrolment runs against a fake control
 * plane whose address is passed in through the environment.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/program_run.hpp"
#include "system/process.hpp"

namespace {

namespace fs = std::filesystem;
using qelt_test::run_program;

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(Program, VersionSelfCheckAndUsageStatuses) {
    qelt_test::SandboxHome home;
    const auto version = run_program({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorvane 2.0.0\n");
    EXPECT_EQ(version.err, "");

    const auto check = run_program({"self-check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "quorvane 2.0.0 self-check ok\n");
    EXPECT_EQ(check.err, "");
    // A self-check must leave no agent log behind in the data root.
    EXPECT_FALSE(fs::exists(home.data_root() / "logs" / "agent.log"));

    // A command group without its subcommand prints its help on standard error, which keeps
    // standard output empty for pipes.
    const auto service = run_program({"service"});
    EXPECT_EQ(service.status, 2);
    EXPECT_EQ(service.out, "");
    EXPECT_TRUE(service.err.starts_with("Manage the OS service\n")) << service.err;

    // Giving the same flag twice is refused, not folded into one.
    const auto twice = run_program({"update", "--check", "--check"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.out, "");
    EXPECT_TRUE(twice.err.starts_with("error: ")) << twice.err;
}

TEST(Program, ClientsWithoutAnAgent) {
    qelt_test::SandboxHome home;
    // The data root exists but no agent has put a socket in it, so connecting fails with "No such
    // file or directory", the text `update` passes on.
    fs::create_directories(home.data_root());

    const auto update = run_program({"update"});
    EXPECT_EQ(update.status, 1);
    EXPECT_EQ(update.out, "");
    EXPECT_EQ(update.err, "error: agent not reachable: io: No such file or directory (os error 2)\n");

    // For `status` a missing agent is an answer and not a failure, so it ends with 0 in both
    // formats, while `update` and `serve` end with 1.
    const auto status = run_program({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "quorvane not running\n");
    const auto json = run_program({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"running\":false}\n");

    const auto serve = run_program({"serve", "chat"});
    EXPECT_EQ(serve.status, 1);
    EXPECT_EQ(serve.out, "");
    EXPECT_EQ(serve.err, "error: Quorvane Qelt isn't running; start it with `quorvane service start`\n");
    EXPECT_FALSE(fs::exists(home.data_root() / "logs" / "agent.log"));
}

TEST(Program, OutputThatCannotBeWrittenEndsWithStatusOne) {
    // Every write to /dev/full fails as if the disk had no space left.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
    qelt_test::SandboxHome home;
    fs::create_directories(home.data_root());
    // The shell only redirects: standard error to what is captured, standard output to a full disk.
    for (const char* words : {"status", "status --json", "--help", "--version"}) {
        qelt_core::system::ProcessSpec spec;
        spec.program = "/bin/sh";
        // The order of the redirections matters: `2>&1` first ties standard error to the captured
        // stream, then standard output alone moves to /dev/full. The other way round both would go
        // to the full device and the error text would be lost. The argument after the script
        // becomes `$0`, and `exec` puts the program in the shell's place.
        spec.args = {"-c", std::string("exec \"$0\" ") + words + " 2>&1 >/dev/full", QELT_EXECUTABLE};
        const auto full = qelt_core::system::run_captured(spec, std::chrono::seconds(60));
        ASSERT_TRUE(full) << full.error().text();
        EXPECT_EQ(full->status.code, 1) << words << ": " << full->output;
        EXPECT_NE(full->output.find("error: failed writing to standard output"), std::string::npos)
            << words << ": " << full->output;
    }
}

TEST(Program, EnrolmentUsageEndsWithStatusTwoBeforeAnyNetwork) {
    qelt_test::SandboxHome home;
    // One variable is unset and the other holds a single blank; both must count as no key given.
    const qelt_test::EnvChanges no_keys{{"QUORVANE_REGISTRATION_KEY", std::nullopt}, {"QUORVANE_FLEET_KEY", " "}};
    const auto registration = run_program({"register"}, no_keys);
    EXPECT_EQ(registration.status, 2);
    EXPECT_EQ(registration.out, "");
    EXPECT_EQ(registration.err,
              "usage: quorvane register --registration-key <KEY> [--device-name <n>]  |  --fleet-key <KEY|file:path>\n"
              "keys may also come from QUORVANE_REGISTRATION_KEY / QUORVANE_FLEET_KEY in the environment\n");
    const auto setup = run_program({"setup", "--device-name", "box"});
    EXPECT_EQ(setup.status, 2);
    EXPECT_EQ(setup.out, "");
    EXPECT_TRUE(setup.err.starts_with("usage: quorvane setup --import <path>")) << setup.err;
    EXPECT_FALSE(fs::exists(home.data_root() / "session.json"));
}

TEST(Program, RegisterWithAFleetKeyFromAFile) {
    qelt_test::SandboxHome home;
    qelt_test::FakeControlPlane plane;
    plane.on("POST", "/devices/enroll", qelt_test::Reply::json(qelt_test::registration_reply_json("dev-7", "key-7")));
    plane.on("PUT", "/agent/dev-7/status", qelt_test::Reply::empty(204));
    const auto key_file = home.base() / "fleet.key";
    {
        // The temporary stream is closed at the end of the statement, so the key is on disk before
        // the program starts. The blanks and the newline around it must not reach the header
        // checked below.
        std::ofstream(key_file) << "  fleet-secret\n";
    }
    const auto result = run_program({"register", "--fleet-key", "file:" + key_file.string(), "--name", "box"},
                                    {{"QELT_API_BASE", plane.api_base()}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "onboarded as device dev-7\n"
                          "start the agent with: quorvane run   (or: quorvane service install)\n");
    EXPECT_EQ(result.err, "");
    struct stat info{};
    ASSERT_EQ(::stat((home.data_root() / "session.json").c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The first recorded request is the enrolment, which carries the fleet key as its bearer
    // token.
    EXPECT_EQ(plane.requests().at(0).headers.get("Authorization"), "Bearer fleet-secret");
}

TEST(Program, AFailingCommandPrintsExactlyOneErrorLine) {
    qelt_test::SandboxHome home;
    const auto result = run_program({"register", "--registration-key", "k"}, {{"QELT_API_BASE", qelt_test::refused_url("/api/v1")}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("error: http: ")) << result.err;
    // A second line would mean that the failure was reported twice or spread over several lines.
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
}

}  // namespace
