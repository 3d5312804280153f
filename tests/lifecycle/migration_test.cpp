/*
 * Checks the take-over of a legacy installation, from recognising its directory layout to
 * inspecting what remains on disk afterwards. The plain tests call the helpers for layout, version
 * and record text directly. The fixture tests first lay out a legacy tree in a sandbox home, then
 * either start the runtime inside it as a child process or call the migration in the test process.
 * Fake tools log the command lines, so the tests can compare what was run as well as which files
 * moved.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desired/store.hpp"
#include "json/json.hpp"
#include "lifecycle/migration.hpp"
#include "onboard/session_file.hpp"
#include "support/env_guard.hpp"
#include "support/fake_tools.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace lifecycle = qelt_core::lifecycle;

// A runtime is recognised by the shape of its path, versions/1.4.2/ulmex-qelt-runtime under the
// root, and by a launcher file and a current entry in that root. The runtime file itself is not
// created here, so the answer cannot depend on its existence. The negative cases cover another
// file name, another parent directory, a missing launcher, a missing current, and a directory
// where the launcher file belongs.
TEST(LegacyRuntime, OnlyARuntimeInsideALegacyLayoutIsRecognised) {
    qelt_test::TempDir dir;
    const fs::path root = dir.path() / "ulmex";
    qelt_test::write_file(root / "ulmex-qelt", "launcher");
    fs::create_directories(root / "versions/1.4.2");
    fs::create_directory_symlink(root / "versions/1.4.2", root / "current");
    qelt_test::write_file(dir.path() / "no-launcher/current", "");
    qelt_test::write_file(dir.path() / "no-current/ulmex-qelt", "");
    fs::create_directories(dir.path() / "launcher-dir/ulmex-qelt");
    qelt_test::write_file(dir.path() / "launcher-dir/current", "");

    EXPECT_EQ(lifecycle::legacy_root_of(root / "versions/1.4.2/ulmex-qelt-runtime"), root);
    EXPECT_EQ(lifecycle::legacy_root_of(root / "versions/1.4.2/quorvane"), std::nullopt);
    EXPECT_EQ(lifecycle::legacy_root_of(root / "releases/1.4.2/ulmex-qelt-runtime"), std::nullopt);
    for (const char* other : {"no-launcher", "no-current", "launcher-dir"})
        EXPECT_EQ(lifecycle::legacy_root_of(dir.path() / other / "versions/1/ulmex-qelt-runtime"), std::nullopt) << other;
}

// The argument is the directory that directly holds the version directories. With 2.0.0 alone in
// it the answer is "unknown", the same as for a directory that does not exist, so callers get a
// usable text in both cases and no error.
TEST(LegacyRuntime, PreviousVersionSkipsOurOwnAndFallsBackToUnknown) {
    qelt_test::TempDir dir;
    fs::create_directories(dir.path() / "own/2.0.0");
    EXPECT_EQ(lifecycle::previous_version_text(dir.path() / "own"), "unknown");
    EXPECT_EQ(lifecycle::previous_version_text(dir.path() / "missing"), "unknown");
    fs::create_directories(dir.path() / "old/1.9.3");
    EXPECT_EQ(lifecycle::previous_version_text(dir.path() / "old"), "1.9.3");
}

// The comparison is by exact text, so added whitespace or a changed key order fails even though
// the JSON would mean the same.
TEST(LegacyRuntime, MigrationRecordIsCompactWithItsKeysInOrder) {
    EXPECT_EQ(lifecycle::migration_record_text(0, "dev-7", "1.4.2"),
              R"({"at":0,"device_id":"dev-7","from_version":"1.4.2"})");
}

// The whole take-over, with a copy of the built executable in the place of the legacy runtime.
class Migration : public ::testing::Test {
protected:
    // Must stay declared before tools: members are built in declaration order, and tools is built
    // from home.env().
    qelt_test::SandboxHome home;
    qelt_test::FakeTools tools{home.env()};
    fs::path legacy() const { return home.home() / ".local/share/ulmex"; }
    fs::path units() const { return home.home() / ".config/systemd/user"; }
    // The 1.4.2 in this path is where the from_version checked in the migration record has to come
    // from; the session file holds another number, 2.1.
    fs::path runtime() const { return legacy() / "versions/1.4.2/ulmex-qelt-runtime"; }

    // Can be called again after a migration has removed the tree. The copy overwrites, and the
    // link is made only when absent, because create_directory_symlink fails on a name that is
    // already taken.
    void lay_out_legacy_runtime() {
        // The launcher is a fake tool, so a call to it lands in the same log as the systemctl
        // calls.
        tools.script_at(legacy() / "ulmex-qelt");
        fs::create_directories(runtime().parent_path());
        // The real executable is copied because the migration works from the place the process was
        // started from, which must lie inside the legacy tree.
        fs::copy_file(QELT_EXECUTABLE, runtime(), fs::copy_options::overwrite_existing);
        if (!fs::is_symlink(legacy() / "current")) fs::create_directory_symlink(runtime().parent_path(), legacy() / "current");
    }

    // Runs the copied runtime to its end, with a limit of 60 seconds. Its stderr is merged into
    // stdout, so one text holds everything the tests search for.
    qelt_core::system::Captured run_runtime() {
        qelt_core::system::ProcessSpec spec;
        spec.program = runtime().string();
        spec.args = {"run"};
        spec.env = {{"QELT_LOG", "info"}};  // the hand-off is told at info level
        spec.stdin_null = true;
        spec.stderr_to = qelt_core::system::Redirect::to_stdout();
        auto ran = qelt_core::system::run_captured(spec, std::chrono::seconds(60));
        // ASSERT_TRUE cannot be used in a function that returns a value. A failed start is
        // therefore recorded here, and the caller goes on with an empty Captured.
        EXPECT_TRUE(ran) << ran.error().text();
        return ran.value_or(qelt_core::system::Captured{});
    }
};

TEST_F(Migration, TakesTheLegacyInstallationOverAndASecondStartOnlyHandsOff) {
    lay_out_legacy_runtime();
    // The device id old-7 must turn up in the new session and in the migration record, and the one
    // pipeline must turn up in the desired state.
    qelt_test::write_file(legacy() / "configs/session_2024.json", R"({
      "version": "2.1",
      "identity": {"device_id": "old-7", "api_key": "k-7", "api_url": "https://old.example/api"},
      "transport": {"type": "zenoh", "args": {"password": "pw", "username": "u", "endpoints": ["tcp/127.0.0.1:7447"]}},
      "pipelines": [{"id": "p1", "active": true, "source": {"type": "language_model",
                     "args": {"model_path": "/old/models/qwen.gguf", "n_ctx": 4096}}}]
    })");
    qelt_test::write_file(legacy() / "models/qwen.gguf", "weights");
    qelt_test::write_file(legacy() / "boot.json", "{}");
    qelt_test::write_file(units() / "ulmex-qelt-agent.service", "[Service]\n");
    qelt_test::write_file(units() / "ulmex-qelt-companion.service", "[Service]\n");

    const auto first = run_runtime();
    ASSERT_TRUE(first.status.success()) << first.output;
    EXPECT_NE(first.output.find("imported legacy session; took over the install root"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("migrated to native quorvane; handing off to the service"), std::string::npos);

    const fs::path root = home.data_root();
    // The installed executable must be a byte for byte copy with mode 0755, and no .quorvane.new
    // may be left beside it.
    EXPECT_EQ(qelt_test::read_file(root / "quorvane"), qelt_test::read_file(QELT_EXECUTABLE));
    EXPECT_EQ(fs::status(root / "quorvane").permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(root / ".quorvane.new"));
    auto session = qelt_core::onboard::load_session(root);
    // The result is nested: the outer check is for a load that worked, the inner one for a session
    // that was found. Both must hold before the identity is read.
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->identity.device_id, "old-7");
    auto desired = qelt_core::desired::desired_state_load(root);
    ASSERT_TRUE(desired);
    ASSERT_EQ(desired->pipelines.size(), 1u);
    EXPECT_EQ(qelt_test::read_file(root / "models/qwen.gguf"), "weights");  // moved, not lost
    auto record = qelt_core::json::parse_json(qelt_test::read_file(root / "previous/migrated-from.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(*record->find("device_id"), qelt_core::json::Value("old-7"));
    EXPECT_EQ(*record->find("from_version"), qelt_core::json::Value("1.4.2"));

    // The legacy product is gone, its units retired without stopping the one that ran us.
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_FALSE(fs::exists(units() / "ulmex-qelt-agent.service"));
    EXPECT_FALSE(fs::exists(units() / "ulmex-qelt-companion.service"));
    EXPECT_TRUE(fs::exists(units() / "quorvane.service"));
    const auto calls = tools.calls();
    // Compares whole command lines, so a call with one more flag is a different call. The pair of
    // checks on disable, with and without --now, relies on this.
    const auto has = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
    EXPECT_TRUE(has("ulmex-qelt uninstall"));
    EXPECT_TRUE(has("systemctl --user enable --quiet quorvane.service"));
    EXPECT_TRUE(has("systemctl --user restart quorvane.service"));
    EXPECT_TRUE(has("systemctl --user disable ulmex-qelt-agent.service"));
    EXPECT_FALSE(has("systemctl --user disable --now ulmex-qelt-agent.service"));

    // The legacy launcher runs its runtime again: nothing is taken over twice.
    lay_out_legacy_runtime();
    // The log keeps growing over the test, so the count is taken before the second start. An equal
    // count afterwards means that start ran neither systemctl nor the launcher's uninstall.
    const auto calls_before = tools.calls().size();
    const auto second = run_runtime();
    ASSERT_TRUE(second.status.success()) << second.output;
    EXPECT_NE(second.output.find("legacy launcher re-ran a migrated runtime; exiting to the native service"),
              std::string::npos)
        << second.output;
    EXPECT_EQ(tools.calls().size(), calls_before);
    // The rebuilt tree has no configs directory, so old-7 can only be what the first run stored.
    EXPECT_EQ((*qelt_core::onboard::load_session(root))->identity.device_id, "old-7");
}

TEST_F(Migration, AConfigurationWithoutASessionAbortsBeforeAnythingIsCopiedOrRemoved) {
    lay_out_legacy_runtime();
    // An empty configs directory is the case under test: a configuration is there, but no session
    // can be read from it.
    fs::create_directories(legacy() / "configs");
    qelt_test::write_file(legacy() / "models/qwen.gguf", "weights");
    // Called directly so that the outcome itself can be compared. The executable is passed in
    // because the running process is the test program, which lies outside the legacy tree.
    auto outcome = lifecycle::migrate_legacy_install_outcome({.headless = false, .executable = runtime()});
    EXPECT_EQ(outcome, lifecycle::MigrationOutcome::Failed);
    EXPECT_FALSE(fs::exists(home.data_root() / "quorvane"));
    EXPECT_TRUE(fs::exists(legacy() / "current"));
    EXPECT_TRUE(fs::exists(legacy() / "models/qwen.gguf"));
    // An empty log shows that the abort came before the legacy uninstall and before any systemctl
    // call.
    EXPECT_EQ(tools.calls(), std::vector<std::string>{});
}

}  // namespace
