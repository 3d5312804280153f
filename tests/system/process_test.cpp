/*
 * Starts real child processes through Process::spawn and run_captured and checks what they
 * receive, how they end and what stays behind. Small shell scripts serve as the children: shell()
 * wraps a script in a ProcessSpec, and captured() runs one to its end and hands back its output
 * and status. Tests that need a live child keep the Process handle instead, and the handle's scope
 * matters because destroying it kills and reaps the child's group. State that changes in another
 * process is polled for or waited on, never assumed right after a call.
 */
#include "system/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelt_core::system::Captured;
using qelt_core::system::ExitStatus;
using qelt_core::system::Process;
using qelt_core::system::ProcessSpec;
using qelt_core::system::Redirect;

// What a test pushes onto args after the script becomes $0, then $1 and so on, so the first extra
// word is never seen as an argument.
ProcessSpec shell(std::string script) {
    ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", std::move(script)};
    return spec;
}

// A failed run is recorded without ending the test, and the empty Captured lets the caller's own
// checks go on. The streamed message is evaluated only on failure, so error() is not touched when
// there is a result.
Captured captured(ProcessSpec spec, std::chrono::milliseconds limit = 30s) {
    auto run = qelt_core::system::run_captured(std::move(spec), limit);
    EXPECT_TRUE(run) << run.error().text();
    return run ? *run : Captured{};
}

// Gone, or a zombie left for whoever reaps orphans: in neither case does it run any more.
bool process_gone(int pid) {
    // The file vanishes once the process has been reaped, so a failed read already means it is
    // gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the last one is the anchor. In "42 (sh) Z 1" it is at index 6 and the state letter two
    // further, at 8.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Calls the condition again and again, so it must bear repetition.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more try after the deadline, in case this thread was held up while the condition came
    // true.
    return condition();
}

TEST(ProcessSpawn, PassesArgumentsEnvironmentAndWorkingDirectory) {
    qelt_test::EnvGuard env;
    // Both variables must be in this process's environment before the spawn, so that one can be
    // inherited and the other removed.
    env.set("QELT_INHERITED", "from agent");
    env.set("QELT_DROPPED", "gone");
    qelt_test::TempDir dir;

    // ${QELT_DROPPED-unset} gives "unset" only for a variable that does not exist; one that was
    // merely emptied would print nothing and fail the comparison.
    ProcessSpec spec = shell("printf '%s|%s|%s|%s|%s' \"$1\" \"$QELT_INHERITED\" \"${QELT_DROPPED-unset}\" \"$QELT_ADDED\" \"$(pwd)\"");
    // Fills $0, so that "two words" lands in $1 and shows that an argument with a space stays in
    // one piece.
    spec.args.push_back("argv0");
    spec.args.push_back("two words");
    // The same name twice: the later entry is the one the child sees.
    spec.env = {{"QELT_ADDED", "first"}, {"QELT_ADDED", "second"}};
    spec.unset_env = {"QELT_DROPPED"};
    spec.working_dir = dir.path();
    const Captured run = captured(spec);
    // The temporary path may run through a symbolic link, while the child's pwd reports the folder
    // it resolves to.
    EXPECT_EQ(run.output, "two words|from agent|unset|second|" + fs::canonical(dir.path()).string());
    EXPECT_TRUE(run.status.success());
    EXPECT_FALSE(run.timed_out);
}

// The agent's keys and tokens sit in its environment; a child sees only the allow-list.
TEST(ProcessSpawn, ChildInheritsOnlyTheAllowListAndNeverACredential) {
    qelt_test::EnvGuard env;
    struct Case {
        const char* name;
        bool passes;
    };
    // A shared prefix is not enough to pass: CUDA_VISIBLE_DEVICES goes through and CUDA_API_KEY
    // does not, and likewise QELT_LOG and QELT_API_TOKEN. SOME_TOOL_SETTING looks harmless but is
    // dropped too, for want of a place on the list.
    const Case cases[] = {
        {"OPENAI_API_KEY", false},        {"QUORVANE_FLEET_KEY", false}, {"QUORVANE_REGISTRATION_KEY", false},
        {"AWS_SECRET_ACCESS_KEY", false}, {"GITHUB_TOKEN", false},       {"QELT_API_TOKEN", false},
        {"HF_TOKEN", false},              {"SOME_TOOL_SETTING", false},  {"CUDA_API_KEY", false},
        {"LC_ALL", true},                 {"TZ", true},                  {"CUDA_VISIBLE_DEVICES", true},
        {"HIP_VISIBLE_DEVICES", true},    {"XDG_RUNTIME_DIR", true},     {"QELT_LOG", true},
    };
    std::string script;
    for (const auto& c : cases) {
        env.set(c.name, "v");
        // One printf per variable lets a single child report on the whole table, in table order,
        // which is the order the expected text is built in.
        script += std::string("printf '%s=%s\\n' ") + c.name + " \"${" + c.name + "-unset}\";";
    }
    const Captured run = captured(shell(script));
    std::string expected;
    for (const auto& c : cases) expected += std::string(c.name) + "=" + (c.passes ? "v" : "unset") + "\n";
    EXPECT_EQ(run.output, expected);
    // What the engine sets itself always arrives, credential-sounding or not.
    ProcessSpec spec = shell("printf '%s' \"$OPENAI_API_KEY\"");
    spec.env = {{"OPENAI_API_KEY", "given"}};
    EXPECT_EQ(captured(spec).output, "given");
}

TEST(ProcessSpawn, ReportsExitCodesSignalsAndJoinedStandardError) {
    struct Case {
        std::string script;
        ExitStatus status;
        std::string output;
    };
    // The status is the exit code followed by the signal. A child ended by a signal has no exit
    // code, so kill -9 gives -1 and 9.
    const Case cases[] = {
        {"exit 0", {0, 0}, ""},
        {"echo out; exit 3", {3, 0}, "out\n"},
        {"kill -9 $$", {-1, 9}, ""},
        {"echo a; echo b >&2", {0, 0}, "a\nb\n"},
    };
    for (const auto& c : cases) {
        ProcessSpec spec = shell(c.script);
        // Both streams then go down one channel, which keeps b after a as the shell wrote them.
        spec.stderr_to = Redirect::to_stdout();
        const Captured run = captured(spec);
        EXPECT_EQ(run.status, c.status) << c.script;
        EXPECT_EQ(run.output, c.output) << c.script;
    }
}

TEST(ProcessSpawn, StartFailuresAreIoErrorsWithNoChildLeft) {
    qelt_test::TempDir dir;
    // A file made by ofstream has no execute permission, so running it is denied even though it
    // exists and starts with a valid interpreter line.
    const fs::path not_executable = dir.path() / "plain";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    struct Case {
        ProcessSpec spec;
        std::string text;
    };
    ProcessSpec missing;
    missing.program = "qelt-no-such-program";
    ProcessSpec denied;
    denied.program = not_executable.string();
    ProcessSpec bad_dir = shell("true");
    // The shell can be found here; only the folder to start it in is missing, and spawn reports
    // that like a missing program.
    bad_dir.working_dir = dir.path() / "absent";
    ProcessSpec bad_file = shell("true");
    // Appending may create the log file but not the folder above it.
    bad_file.stdout_to = Redirect::append_to(dir.path() / "absent" / "out.log");
    const Case cases[] = {
        {missing, "io: No such file or directory (os error 2)"},
        {denied, "io: Permission denied (os error 13)"},
        {bad_dir, "io: No such file or directory (os error 2)"},
        {bad_file, "io: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto child = Process::spawn(c.spec);
        ASSERT_FALSE(child) << c.spec.program;
        EXPECT_EQ(child.error().text(), c.text) << c.spec.program;
    }
    // Every failed start was reaped: no child of ours is left, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessSpawn, AppendsToAFileAndReadsNothingFromNullInput) {
    qelt_test::TempDir dir;
    const fs::path log = dir.path() / "engine.log";
    std::ofstream(log) << "earlier\n";
    ProcessSpec spec = shell("cat; echo later; echo problem >&2");
    // cat meets end of file at once. With an input that stayed open it would wait, and the lines
    // after it would never be written.
    spec.stdin_null = true;
    spec.stdout_to = Redirect::append_to(log);
    spec.stderr_to = Redirect::to_stdout();
    auto child = Process::spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    // The log is read only after the shell has ended, when its last line is sure to be in the
    // file.
    EXPECT_EQ(child->wait_for(30s), (ExitStatus{0, 0}));
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "earlier\nlater\nproblem\n");
}

// A window process speaks with the agent over one socket given as its standard input: the
// child reads and answers on it, no other descriptor of the pair reaches it, and the caller's
// end stays the caller's.
TEST(ProcessSpawn, GivesOneEndOfASocketPairAsStandardInputBothWays) {
    auto pair = qelt_core::system::make_socket_pair();
    ASSERT_TRUE(pair) << pair.error().text();
    // Answers go to descriptor 0 because the socket is open in both directions. The glob makes one
    // positional parameter of each open descriptor, and $# counts them.
    ProcessSpec spec = shell("read line; echo \"got $line\" >&0; set -- /proc/$$/fd/*; echo $# >&0");
    spec.stdin_from = pair->theirs.get();
    spec.stdin_null = true;  // the given descriptor wins
    auto child = Process::spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    // Our copy of the child's end has to go, but only after the spawn has passed it on. While it
    // stayed open, the read loop below would never see end of file.
    pair->theirs.reset();
    ASSERT_TRUE(qelt_core::system::write_all(pair->ours.get(), "hello\n"));
    std::string heard;
    char buffer[256];
    for (;;) {
        // The two answers may arrive in one piece or several, so reading goes on until 0 says that
        // the child's end is closed.
        auto got = qelt_core::system::read_some(pair->ours.get(), buffer);
        ASSERT_TRUE(got) << got.error().text();
        if (*got == 0) break;
        heard.append(buffer, *got);
    }
    // 0, 1, 2 and the folder the shell lists them from: nothing more of the pair.
    EXPECT_EQ(heard, "got hello\n4\n");
    EXPECT_EQ(child->wait_for(30s), (ExitStatus{0, 0}));
}

TEST(ProcessSpawn, RefusesALogFileThatIsALink) {
    qelt_test::TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    std::ofstream(target) << "";
    fs::create_symlink(target, dir.path() / "engine.log");
    ProcessSpec spec = shell("echo written");
    spec.stdout_to = Redirect::append_to(dir.path() / "engine.log");
    EXPECT_FALSE(Process::spawn(spec));
    // The target is still empty, so nothing was written through the link.
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(ProcessSignal, LeaderSignalSparesTheGroup) {
    // The shell ignores nothing: HUP ends it, while its background helper lives on until the
    // group is ended by the handle.
    qelt_test::TempDir dir;
    const fs::path mark = dir.path() / "helper";
    const fs::path ready = dir.path() / "ready";
    // The helper creates the ready file after setting its trap, so once that file exists a HUP to
    // the helper would leave the mark. The final wait keeps the shell alive as leader until it is
    // signalled.
    ProcessSpec spec = shell("(trap 'echo hup > " + mark.string() + "' HUP; touch " + ready.string() +
                             "; while :; do sleep 0.05; done) & wait");
    auto child = Process::spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    // Up to 3000 rounds of 10 ms, about 30 seconds, for a slow machine.
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ready));
    EXPECT_TRUE(child->signal_leader(SIGHUP));
    EXPECT_TRUE(child->wait_for(30s));
    EXPECT_FALSE(fs::exists(mark));
    // The leader has been waited for by now and its pid may be given to another process, so the
    // handle must decline to signal it.
    EXPECT_FALSE(child->signal_leader(SIGHUP));
}

TEST(ProcessSpawn, LeavesNoAgentDescriptorOpenInTheChild) {
    // Opened without close-on-exec, as a library might.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which the child has anyway; the check means
    // something only for a higher one.
    ASSERT_GE(leaked, 3);
    const Captured run = captured(shell("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo open || echo closed"));
    ::close(leaked);
    EXPECT_EQ(run.output, "closed\n");
}

TEST(ProcessCapture, KillsAChildThatOutlivesTheLimit) {
    const auto started = std::chrono::steady_clock::now();
    // exec puts sleep in the shell's place, so the signal and the status belong to one process.
    // The line printed before the limit must survive the kill.
    const Captured run = captured(shell("echo started; exec sleep 30"), 300ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.status.signal, SIGKILL);
    EXPECT_EQ(run.output, "started\n");
    // Well below the 30 seconds of the sleep, which shows that the child was cut short and not
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(ProcessCapture, HoldsOnlyTheFirstBytesOfARunawayOutput) {
    // The rest of the million bytes must still be read and thrown away. If reading stopped at
    // 1000, head would block on a full pipe or die of SIGPIPE, and the run would not end in
    // success.
    auto run = qelt_core::system::run_captured(shell("head -c 1000000 /dev/zero"), 30s, 1000);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output.size(), 1000u);
    EXPECT_TRUE(run->status.success());
}

TEST(ProcessLifetime, RunningReapsAndTheStatusStays) {
    auto quick = Process::spawn(shell("exit 4"));
    ASSERT_TRUE(quick);
    // Once running() has seen the end, the process is no longer there to ask, so the later answers
    // have to come from the status kept in the handle.
    EXPECT_TRUE(eventually([&] { return !quick->running(); }));
    EXPECT_EQ(quick->exit_status(), (ExitStatus{4, 0}));
    EXPECT_FALSE(quick->running());
    const int pid = quick->pid();
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

TEST(ProcessLifetime, DroppingTheHandleKillsAndReapsTheGroup) {
    qelt_test::TempDir dir;
    const fs::path pid_file = dir.path() / "helper.pid";
    int leader = -1;
    {
        // $! is the pid of the background sleep, which the shell passes to the test through the
        // file.
        auto child = Process::spawn(shell("sleep 30 & echo $! > " + pid_file.string() + "; wait"));
        ASSERT_TRUE(child);
        leader = child->pid();
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            // The shell creates the file before it writes to it, so existence is not enough; one
            // digit and a line feed make two bytes. On an error file_size returns the largest
            // value, which would pass the comparison, hence the check of ec.
            return fs::file_size(pid_file, ec) > 1 && !ec;
        }));
        // Still alive at the end of the scope, so it is the handle's destruction that ends it.
        EXPECT_TRUE(child->running());
    }
    std::ifstream in(pid_file);
    int helper = 0;
    in >> helper;
    ASSERT_GT(helper, 0);
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1) << "the leader was reaped";
    // The helper is a grandchild, which waitpid cannot ask about from here, so /proc has to tell.
    EXPECT_TRUE(eventually([&] { return process_gone(helper); })) << "the helper in its group was killed";
}

TEST(ProcessLifetime, TerminateAsksThenKills) {
    asio::io_context io;
    auto polite = Process::spawn(shell("exec sleep 30"));
    // An ignored signal stays ignored across exec, so the short sleeps inside the loop do not die
    // of TERM either.
    ProcessSpec ignoring = shell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
    ignoring.stdout_to = Redirect::capture();
    auto stubborn = Process::spawn(ignoring);
    ASSERT_TRUE(polite && stubborn);
    // Ask only once the trap is set.
    const auto out = stubborn->take_stdout();
    // Exactly the six bytes of "ready" and its line feed.
    char ready[6];
    auto got = qelt_core::system::read_some(out.get(), ready);
    ASSERT_TRUE(got && *got > 0);
    std::optional<Process::Stopped> first;
    std::optional<Process::Stopped> second;
    // The coroutine refers to locals of this test, and io.run() returns once it has finished, so
    // they outlive it.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto stopping = polite->terminate(20s);
            first = co_await std::move(stopping);
            auto forcing = stubborn->terminate(300ms);
            second = co_await std::move(forcing);
        },
        asio::detached);
    io.run();
    // asio::detached drops an exception thrown in the coroutine, so an empty result is how such a
    // failure shows.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status.signal, SIGTERM);
    EXPECT_FALSE(first->killed);
    EXPECT_EQ(second->status.signal, SIGKILL);
    EXPECT_TRUE(second->killed);
}

TEST(ProcessLifetime, AsyncWaitReturnsNothingWhileRunningAndTheStatusAfter) {
    asio::io_context io;
    auto child = Process::spawn(shell("sleep 0.3; exit 7"));
    ASSERT_TRUE(child);
    // Starts out filled, so that finding it empty afterwards proves the short wait really returned
    // nothing.
    std::optional<ExitStatus> early{ExitStatus{}};
    std::optional<ExitStatus> late;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto short_wait = child->async_wait_for(1ms);
            early = co_await std::move(short_wait);
            // The wait that ran out neither ended the child nor used up its status, so a second
            // one on the same handle gets the exit code.
            auto long_wait = child->async_wait_for(30s);
            late = co_await std::move(long_wait);
        },
        asio::detached);
    io.run();
    EXPECT_FALSE(early);
    EXPECT_EQ(late, (ExitStatus{7, 0}));
}

TEST(ProcessLifetime, AChildDiesWithTheThreadThatStartedIt) {
    std::optional<Process> child;
    // The child is bound to the spawning thread, not to the whole process. Once join() returns
    // that thread is gone, and the child is killed although the handle is still held, so a child
    // meant to last needs a thread that lasts as long.
    std::thread([&] { child.emplace(*Process::spawn(shell("exec sleep 30"))); }).join();
    ASSERT_TRUE(child);
    const auto status = child->wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
