/*
 * Starts the agent on data roots in different states and checks the permission bits of what it
 * creates, narrows or refuses. The agent runs until `status` gets an answer, by which time its
 * start-up work on the folders has to be done, and the modes are then read with stat. Folders have
 * to end at 0700 and files at 0600; a root that others can merely read is narrowed, while a state
 * folder they can write stops the start. Two tests also plant half-written temporary files and
 * expect the next start to remove them.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/paths.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"

// What a fresh or an existing data root looks like to other local users once the agent ran.
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelt_test::Program;
using qelt_test::run_program;

// Occurrences of this text in the agent's output are counted, so it has to match the agent's
// wording exactly.
constexpr std::string_view kNarrowedWarning = "data folders were open to other users; made them owner-only";

mode_t mode_of(const fs::path& p) {
    // st starts zeroed, so if stat fails the failure is recorded and the mode reads as 0. The mask
    // 07777 keeps the set-id and sticky bits, so a folder with one of those does not pass as 0700.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::size_t count_of(const std::string& text, std::string_view word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// Runs the agent until it answers Status, then stops it; its console output.
std::string run_until_answering(const qelt_test::EnvChanges& env) {
    Program agent({"run"}, env);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const auto status = run_program({"status"}, env);
        if (status.out.find("(NeedsSetup)") != std::string::npos) break;
        if (std::chrono::steady_clock::now() >= deadline || !agent.running()) {
            // The ASSERT macros can't be used in a function that returns a value, so the failure
            // is added by hand and the caller goes on with the output so far.
            ADD_FAILURE() << "the agent did not answer: " << agent.out() << agent.err();
            return agent.out();
        }
        std::this_thread::sleep_for(50ms);
    }
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.wait(20s)) << agent.out() << agent.err();
    // Read after the wait, so that lines logged during the stop are included. Both streams are
    // joined, and a caller need not know which one a message went to.
    return agent.out() + agent.err();
}

// The umask of this process, which the programs it starts inherit, for one scope.
class UmaskGuard {
public:
    // umask can't be read without being set, so one call does both and keeps the old value. The
    // destructor puts it back even when an ASSERT leaves the test early.
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t old_;
};

}  // namespace

TEST(DataRootModes, RegisterThenRunMakeOwnerOnlyFoldersAndFilesUnderAnyUmask) {
    // 0000 is the hardest value: nothing is masked, so a folder made with 0777 would stay open to
    // all. With 0077 the system removes the group and other bits by itself.
    for (const mode_t umask : {0000, 0002, 0007, 0022, 0077}) {
        SCOPED_TRACE(fmt::format("umask {:03o}", umask));
        qelt_test::SandboxHome home;
        const fs::path root = home.data_root();
        qelt_test::FakeControlPlane plane;
        // The endpoint is just a free port with no router started on it, so the loop below waits
        // for a live answer, not for a connected agent.
        plane.on("POST", "/devices/enroll",
                 qelt_test::Reply::json(fmt::format(
                     R"({{"device_id":"dev-m","api_key":"key-m","device_name":"box","config":{{"schema_version":3,)"
                     R"("transport":{{"kind":"zenoh","endpoints":["tcp/127.0.0.1:{}"],"username":"u","password":"p"}}}}}})",
                     qelt_test::free_loopback_port())));
        plane.on("PUT", "/agent/dev-m/status", qelt_test::Reply::empty(204));
        plane.on("GET", "/agent/dev-m/available-models", qelt_test::Reply::json(R"({"models":[]})"));
        const qelt_test::EnvChanges env{{"QELT_API_BASE", plane.api_base()},
                                        {"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())}};
        // Set after the home and the control plane are made and before the first program starts,
        // so that the enrolment and the agent both inherit it.
        UmaskGuard mask(umask);

        const auto enrolled = run_program({"register", "--fleet-key", "fleet-m"}, env);
        ASSERT_EQ(enrolled.status, 0) << enrolled.err;
        {
            Program agent({"run"}, env);
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            bool answered = false;
            while (!answered && agent.running() && std::chrono::steady_clock::now() < deadline) {
                const auto status = run_program({"status"}, env);
                answered = status.status == 0 && status.out.find("not running") == std::string::npos;
                if (!answered) std::this_thread::sleep_for(50ms);
            }
            ASSERT_TRUE(answered) << agent.out() << agent.err();
            agent.signal(SIGTERM);
            EXPECT_TRUE(agent.wait(20s)) << agent.out() << agent.err();
            EXPECT_EQ(agent.err().find("refusing to use it"), std::string::npos) << agent.err();
        }
        // The empty name gives the data root itself.
        for (const char* dir : {"", "state", "models", "logs", "previous"})
            EXPECT_EQ(mode_of(root / dir), 0700u) << dir;
        for (const char* file : {"session.json", "state/desired.json", "state/status.json", "state/machine-id",
                                 "state/data-root", "logs/agent.log"}) {
            // Not each of these files has to be written in so short a run, so a mode is checked
            // just where the file exists; the two that are required are asserted below.
            if (fs::exists(root / file)) {
                EXPECT_EQ(mode_of(root / file), 0600u) << file;
            }
        }
        EXPECT_TRUE(fs::exists(root / "session.json"));
        EXPECT_TRUE(fs::exists(root / "state/data-root"));
    }
}

TEST(DataRootModes, AFreshRootAndItsLogAreOwnerOnlyAndWiderOnesAreNarrowedOnce) {
    qelt_test::SandboxHome home;
    const fs::path root = home.data_root();
    const qelt_test::EnvChanges env{{"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())}, {"QELT_API_BASE", qelt_test::refused_url("/api/v1")}};

    const auto first = run_until_answering(env);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "state"), 0700u);
    EXPECT_EQ(mode_of(root / "logs"), 0700u);
    EXPECT_EQ(mode_of(root / "logs" / "agent.log"), 0600u);
    // A root that the agent made itself has nothing to narrow, so the warning must not appear.
    EXPECT_EQ(count_of(first, kNarrowedWarning), 0u) << first;

    // As an older agent or a careless hand left them, with what writes cut by a kill left.
    const pid_t ended = ::fork();
    // The child ends at once and waitpid reaps it, so its pid no longer belongs to a process. The
    // file names below carry that pid and so look like the work of a writer that is gone; an
    // unreaped child would still hold the pid.
    ASSERT_GE(ended, 0);
    // _exit skips the exit handlers and buffered output that the child shares with the test
    // program.
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const fs::path stale[] = {root / ("session.json." + std::to_string(ended) + ".0.tmp"),
                              root / "state" / ("desired.json." + std::to_string(ended) + ".3.tmp")};
    for (const auto& file : stale) std::ofstream(file) << "{\"part";
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "logs").c_str(), 0755);
    ::chmod((root / "logs" / "agent.log").c_str(), 0644);
    const auto second = run_until_answering(env);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "logs"), 0700u);
    EXPECT_EQ(mode_of(root / "logs" / "agent.log"), 0600u);
    // The root, the logs folder and the log file were all opened up, yet the warning comes once
    // for the whole start, not once per path.
    EXPECT_EQ(count_of(second, kNarrowedWarning), 1u) << second;
    for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
}

TEST(DataRootModes, AStateFolderOthersCanWriteStopsTheAgent) {
    qelt_test::SandboxHome home;
    const fs::path root = home.data_root();
    // The mode that create_directories gives depends on the umask, so both folders get theirs by
    // chmod. The root is closed, which leaves the state folder as the one reason to refuse.
    fs::create_directories(root / "state");
    ::chmod(root.c_str(), 0700);
    ::chmod((root / "state").c_str(), 0777);
    const qelt_test::EnvChanges env{{"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())}, {"QELT_API_BASE", qelt_test::refused_url("/api/v1")}};
    const auto refused = run_program({"run"}, env, 20s);
    // Unlike the 0755 folders in the test above, a folder with write access for others is not
    // narrowed: the start fails and the message names the path and its mode.
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find((root / "state").string() + " can be written by other users (mode 0777)"), std::string::npos)
        << refused.err;
    // The refusal has to come before the control socket is created.
    EXPECT_FALSE(fs::exists(root / "state" / "quorvane.sock"));
}

TEST(DataRootModes, AnAgentThatIsProcessOneOfItsNamespaceSweepsWhatItsEarlierStartsLeft) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare"))
        GTEST_SKIP() << "needs root and unshare (util-linux) to start the agent as process 1 of a PID namespace";
    qelt_test::SandboxHome home;
    const fs::path root = home.data_root();
    // The folders have to exist before the files below can be written into them.
    ASSERT_TRUE(qelt_core::ensure_store_dirs(root));
    // What writes of earlier starts as process 1 left when they were killed: named by an older
    // agent (the pid alone) and by this one (the pid and a start time that is not this start's).
    const fs::path stale[] = {root / "session.json.1.0.tmp", root / "state" / "desired.json.1.3.tmp",
                              root / "state" / "status.json.1-4242.7.tmp"};
    for (const auto& file : stale) std::ofstream(file) << "{\"part";
    const qelt_test::EnvChanges env{{"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())},
                                    {"QELT_API_BASE", qelt_test::refused_url("/api/v1")}};
    // --fork matters because unshare itself stays in the old PID namespace and only its child
    // becomes process 1. --mount-proc gives that child a matching /proc, and --kill-child ends it
    // when unshare dies. Process 1 is then the agent itself, so a leftover named after pid 1 seems
    // to have a living owner and must be recognised in another way.
    Program agent({"run"}, env, {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool answered = false;
    while (!answered && agent.running() && std::chrono::steady_clock::now() < deadline) {
        // status runs outside the new namespace and still reaches the agent, since the control
        // socket is found by its path in the data root.
        answered = run_program({"status"}, env).out.find("(NeedsSetup)") != std::string::npos;
        if (!answered) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(answered) << agent.out() << agent.err();
    // Checked at once after the first answer, so the sweep has to be done before the agent starts
    // answering.
    for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
}
