/*
 * Exercises the slot that owns one engine child process and the setup of that child's log output.
 * The first group launches a small fake program, which writes its start and the signals it
 * receives to a records directory, and compares those records with the slot's state and the
 * captured log. Spawning and stopping are asynchronous, so the tests run them to completion on an
 * io_context. The second group starts no process: it calls the log setup on an empty process spec
 * and inspects the redirects and the files on disk.
 */
#include "engines/sidecar.hpp"

#include <sys/stat.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "foundation/free_disk_gauge.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_engine_program.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qelt_core::engines;
namespace fake = qelt_test::fake_engine;
namespace fs = std::filesystem;
using qelt_core::system::ProcessSpec;

// The order of the members matters: records is initialised from dir, so dir must be declared
// before it. Destruction runs the other way, so the temporary directory goes last.
class SidecarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The child learns the records directory from its environment, so this has to be set
        // before anything is started.
        env.set("QELT_FAKE_ENGINE_DIR", records.string());
        fs::create_directories(records);
        program = fake::install(dir.path() / "bin", "whisper-server");
    }

    ProcessSpec command() {
        ProcessSpec spec;
        spec.program = program.string();
        // A free port is asked for on every call, so a second start in the same test does not
        // depend on the first one's port being released.
        spec.args = {"--host", "127.0.0.1", "--port", std::to_string(qelt_test::free_loopback_port())};
        return spec;
    }

    int start(Sidecar& sidecar) {
        auto started = qelt_test::run_to_end(ctx, spawn_sidecar(sidecar, command()));
        EXPECT_TRUE(started) << (started ? "" : started.error().text());
        const int pid = sidecar.child ? sidecar.child->pid() : -1;
        // Waiting for the recorded start means that a signal sent later by a test reaches a
        // program that is already up. If the spawn failed, pid is -1 and this check fails too.
        EXPECT_TRUE(fake::wait_for_event(records, "whisper-server", pid, "started"));
        return pid;
    }

    qelt_test::TempDir dir;
    fs::path records = dir.path() / "records";
    fs::path program;
    qelt_test::EnvGuard env;
    boost::asio::io_context ctx;
};

// An empty slot is a valid state for all three calls: stopping finishes quietly, and reload
// answers false because there is no child to signal.
TEST_F(SidecarTest, StopOnAnEmptySlotLogsNothing) {
    qelt_test::LogCapture logs;
    Sidecar sidecar("stt");
    qelt_test::run_to_end(ctx, stop_sidecar(sidecar));
    EXPECT_TRUE(logs.events().empty());
    EXPECT_FALSE(reload_sidecar(sidecar));
    EXPECT_FALSE(sidecar_is_running(sidecar));
}

TEST_F(SidecarTest, StartReloadAndPoliteStop) {
    qelt_test::LogCapture logs;
    Sidecar sidecar("stt");
    const int pid = start(sidecar);
    EXPECT_TRUE(sidecar_is_running(sidecar));
    EXPECT_EQ(logs.with_message("starting sidecar", "qelt_core::sidecar").at(0).field("engine"), "stt");

    EXPECT_TRUE(reload_sidecar(sidecar));
    // Reload is a HUP to the same process, not a restart, hence the unchanged pid. Delivery takes
    // time, so the event is waited for rather than read once.
    EXPECT_TRUE(fake::wait_for_event(records, "whisper-server", pid, "signal HUP"));
    EXPECT_TRUE(sidecar_is_running(sidecar));

    qelt_test::run_to_end(ctx, stop_sidecar(sidecar));
    EXPECT_FALSE(sidecar.child);
    EXPECT_FALSE(fake::process_alive(pid));
    EXPECT_TRUE(fake::instances(records, "whisper-server").at(0).has_event("signal TERM"));
    // The absence of this warning shows that the child left on TERM and the forced kill was not
    // needed.
    EXPECT_TRUE(logs.with_message("sidecar didn't exit when asked; killing it").empty());
}

TEST_F(SidecarTest, AChildIgnoringTerminationIsKilledAfterTheGrace) {
    // Set before start(), because a running process does not see later changes to its parent's
    // environment.
    env.set("QELT_FAKE_ENGINE_IGNORE_TERM", "1");
    qelt_test::LogCapture logs;
    Sidecar sidecar("llm");
    const int pid = start(sidecar);
    const auto began = std::chrono::steady_clock::now();
    qelt_test::run_to_end(ctx, stop_sidecar(sidecar));
    // Just a lower bound is checked: stopping has to wait at least 4.9 seconds before the kill. A
    // slow machine can make it longer without failing the test. The steady clock keeps changes of
    // the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4900));
    EXPECT_FALSE(fake::process_alive(pid));
    EXPECT_FALSE(sidecar.child);
    auto warned = logs.with_message("sidecar didn't exit when asked; killing it", "qelt_core::sidecar");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("engine"), "llm");
}

TEST_F(SidecarTest, ASecondStartStopsTheFirstAndAnExitedChildIsNotRunning) {
    Sidecar sidecar("stt");
    const int first = start(sidecar);
    const int second = start(sidecar);
    EXPECT_NE(first, second);
    EXPECT_FALSE(fake::process_alive(first));
    EXPECT_TRUE(sidecar_is_running(sidecar));
    ::kill(second, SIGKILL);
    // The exit is noticed some time after the signal, so the context is run until the slot reports
    // it. Reload must then refuse, as the old pid no longer belongs to a running child.
    EXPECT_TRUE(qelt_test::run_until(ctx, [&] { return !sidecar_is_running(sidecar); }));
    EXPECT_FALSE(reload_sidecar(sidecar));
}

TEST_F(SidecarTest, AMissingProgramIsTheStartError) {
    qelt_test::LogCapture logs;
    Sidecar sidecar("stt");
    ProcessSpec spec;
    spec.program = (dir.path() / "absent").string();
    auto started = qelt_test::run_to_end(ctx, spawn_sidecar(sidecar, spec));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "io: No such file or directory (os error 2)");
    EXPECT_FALSE(sidecar.child);
    // The start is logged before the launch is tried, so one record exists even though no process
    // came up.
    EXPECT_EQ(logs.with_message("starting sidecar").size(), 1u);
}

TEST_F(SidecarTest, DroppingTheSlotKillsTheChild) {
    // Declared outside the block so that the pid outlives the slot. Nothing runs the io_context
    // after the block ends, so the destructor itself has to end the child.
    int pid;
    {
        Sidecar sidecar("stt");
        pid = start(sidecar);
    }
    EXPECT_FALSE(fake::process_alive(pid));
}

class SidecarLogTest : public ::testing::Test {
protected:
    qelt_core::FreeDiskGauge free_disk;
    qelt_test::TempDir dir;
    fs::path log = dir.path() / "llm.log";
};

TEST_F(SidecarLogTest, RotationAtTenMebibytes) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // 10,485,760 is 10 × 1024 × 1024. A log of exactly that size is kept, and one byte more moves
    // it to llm.log.1 and leaves a new, empty log.
    for (const Case c : {Case{10485760, false}, Case{10485761, true}}) {
        fs::remove(log);
        // These five bytes tell the two outcomes apart: llm.log.1 still has size 5 if nothing was
        // rotated, and has the size of the old log if it was replaced.
        std::ofstream(dir.path() / "llm.log.1") << "older";
        std::ofstream(log) << "";
        fs::resize_file(log, c.size);
        ProcessSpec spec;
        attach_sidecar_log(spec, log, &free_disk);
        EXPECT_EQ(spec.stdout_to.kind, qelt_core::system::Redirect::Kind::file);
        EXPECT_EQ(spec.stderr_to.kind, qelt_core::system::Redirect::Kind::to_stdout);
        EXPECT_EQ(fs::file_size(log), c.rotated ? 0u : c.size) << c.size;
        EXPECT_EQ(fs::file_size(dir.path() / "llm.log.1"), c.rotated ? c.size : 5u) << c.size;
    }
}

TEST_F(SidecarLogTest, LowDiskDiscardsTheOutput) {
    struct Case {
        std::optional<std::uint64_t> gauge;
        bool discarded;
    };
    // 524,288,000 is 500 × 1024 × 1024, and output is dropped just below it. A gauge without a
    // reading counts as enough space, so an unknown disk state does not cost the log.
    for (const Case c : {Case{524287999, true}, Case{524288000, false}, Case{std::nullopt, false}}) {
        free_disk.store(c.gauge);
        // Created anew in each round, so the count below covers one case and not the earlier ones.
        qelt_test::LogCapture logs;
        ProcessSpec spec;
        attach_sidecar_log(spec, log, &free_disk);
        EXPECT_EQ(spec.stdout_to.kind, c.discarded ? qelt_core::system::Redirect::Kind::null
                                                   : qelt_core::system::Redirect::Kind::file);
        EXPECT_EQ(logs.with_message("disk nearly full; this sidecar's output is not logged", "qelt_core::engines").size(),
                  c.discarded ? 1u : 0u);
    }
}

TEST_F(SidecarLogTest, OwnerOnlyAndNeverThroughALink) {
    ProcessSpec spec;
    attach_sidecar_log(spec, log, &free_disk);
    // The word struct is needed, since stat is also the name of the function called next.
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const fs::path linked = dir.path() / "stt.log";
    // The link's target does not exist, so opening the log through the link would create it. The
    // setup must leave the output inherited instead, and the last check confirms that no target
    // appeared.
    fs::create_symlink(dir.path() / "target", linked);
    ProcessSpec other;
    attach_sidecar_log(other, linked, &free_disk);
    EXPECT_EQ(other.stdout_to.kind, qelt_core::system::Redirect::Kind::inherit);
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

}  // namespace
