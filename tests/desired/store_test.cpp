/*
 * Checks how the desired state is kept in state/desired.json under a data root, and what is worked
 * out from it: safe model paths, installed and active flags, endpoint reports and the conversion
 * of legacy configuration. Tests mostly build a DesiredState, save it, then read the bytes or load
 * it back and compare. One form of save also takes an optional record that the caller carries from
 * call to call, so in those tests the order of saves and outside changes to the file matters. The
 * full-disk tests run on a small disk of their own and skip themselves when it isn't ready.
 */
#include "desired/store.hpp"

#include <sys/stat.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/archive_builder.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qelt_core::desired;
using qelt_core::ErrorKind;
using qelt_test::read_bytes;
using qelt_test::write_bytes;

// Members are initialised in declaration order, so home has to stay first: root is taken from it,
// and file from root.
class DesiredStoreTest : public ::testing::Test {
protected:
    qelt_test::SandboxHome home;
    fs::path root = home.data_root();
    fs::path file = root / "state" / "desired.json";
};

// Only an alias gives the entry a serving block, with one fixed origin; without it serving stays
// empty. The installed and active flags are left at their defaults, so a test sets them itself or
// lets mark_installed_pipelines do it.
PipelineEntry llm(std::string id, std::string model, std::optional<std::string> alias = std::nullopt) {
    LanguageModel m{std::move(id), std::move(model), {}, std::nullopt};
    if (alias) m.serving = Serving{*alias, {"https://app.example"}};
    return PipelineEntry{Pipeline(std::move(m))};
}

// A missing file is an ordinary first start, not damage: the load succeeds, creates no file and
// stays silent, unlike the unreadable file tested further down.
TEST_F(DesiredStoreTest, MissingFileGivesTheFreshStateWithoutWritingAnything) {
    qelt_test::LogCapture logs;
    auto state = desired_state_load(root);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(*state, fresh_desired_state());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(logs.with_message("desired state unreadable; starting fresh").empty());
}

TEST_F(DesiredStoreTest, EmptyObjectGivesTheFreshState) {
    // This is valid JSON with no keys at all, so each absent key has to fall back to its default
    // instead of failing the load.
    write_bytes(file, "{}");
    auto state = desired_state_load(root);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, fresh_desired_state());
}

TEST_F(DesiredStoreTest, UnreadableFileIsKeptAsideBeforeTheFreshStateReplacesIt) {
    // The array is opened and never closed, so parsing fails on a file that can be read perfectly
    // well.
    write_bytes(file, "{\"pipelines\": [ this is not json");
    qelt_test::LogCapture logs;
    auto state = desired_state_load(root);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(*state, fresh_desired_state());

    const auto warnings = logs.with_message("desired state unreadable; starting fresh", kDesiredTarget);
    // The name of the copy is known only by its prefix, so the test takes the full path from the
    // warning's kept_as field. A missing field makes value() throw, which also fails the test.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].field("error").has_value());
    const fs::path kept = warnings[0].field("kept_as").value();
    EXPECT_EQ(kept.parent_path(), file.parent_path());
    EXPECT_TRUE(kept.filename().string().starts_with("desired.json.corrupt-")) << kept;
    EXPECT_EQ(read_bytes(kept), "{\"pipelines\": [ this is not json");
    // The original name is free again while the copy holds the same bytes, so nothing the user had
    // is lost.
    EXPECT_FALSE(fs::exists(file));

    // The next save writes a new file and leaves the kept copy alone.
    ASSERT_TRUE(desired_state_save(*state, root));
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(DesiredStoreTest, DirectoryInPlaceOfTheFileIsAnIoError) {
    // A directory can be neither read nor parsed as the state. The load must report that as an
    // error, since falling back to the fresh state is meant for missing files and bad content.
    fs::create_directories(file);
    auto state = desired_state_load(root);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(state.error().text().starts_with("io: ")) << state.error().text();
}

TEST_F(DesiredStoreTest, SavedEmptyStateHasEveryKeyAndIsOwnerOnly) {
    ASSERT_TRUE(desired_state_save(fresh_desired_state(), root));
    // Comparing the whole text pins the key order, the two-space indent, the explicit nulls and
    // the lack of a final newline. A new key in the format has to be added here too.
    EXPECT_EQ(read_bytes(file), R"({
  "pipelines": [],
  "routing": {
    "kind": "local"
  },
  "routing_policy": null,
  "telemetry_interval_secs": null,
  "peer_serving_enabled": false
})");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions; 0600 is read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DesiredStoreTest, SaveAndLoadKeepPipelinesInOrderButNeverTheirFlags) {
    DesiredState state;
    // The ids go in as b, then a, so a save or load that sorted the pipelines would be caught
    // below.
    state.pipelines.push_back(llm("b", "b.gguf", "bee"));
    state.pipelines.push_back(PipelineEntry{Pipeline(ImageClassifier{"a", "a.tflite"})});
    // The flags are set to true so that losing them can be seen; false after the load would prove
    // nothing if they had started as false.
    state.pipelines[0].installed = state.pipelines[0].active = true;
    state.pipelines[1].installed = true;
    state.telemetry_interval_secs = 30;
    ASSERT_TRUE(desired_state_save(state, root));

    const std::string text = read_bytes(file);
    // A search of the whole text is enough, because no id, model name or alias used here contains
    // either word.
    EXPECT_EQ(text.find("installed"), std::string::npos);
    EXPECT_EQ(text.find("active"), std::string::npos);

    auto loaded = desired_state_load(root);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->pipelines.size(), 2u);
    EXPECT_EQ(loaded->pipelines[0].pipeline, state.pipelines[0].pipeline);
    EXPECT_EQ(loaded->pipelines[1].pipeline, state.pipelines[1].pipeline);
    for (const auto& entry : loaded->pipelines) {
        EXPECT_FALSE(entry.installed);
        EXPECT_FALSE(entry.active);
    }
    EXPECT_EQ(loaded->telemetry_interval_secs, 30u);
}

TEST(SafeModelName, RefusesEverythingThatIsNotOnePlainName) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of each literal. Without it "a\0b" would end at the null byte
    // and be tested as "a", which is a good name.
    for (std::string_view name : {""sv, "."sv, ".."sv, "a/b"sv, "/abs"sv, "a\\b"sv, "..\\x"sv, "x/"sv, "a\0b"sv}) {
        EXPECT_FALSE(is_safe_model_name(name)) << name;
    }
    // These are near misses that must pass: dots are refused only when the whole name is "." or
    // "..", so "..." and "a..b" are fine, as are a leading dot and a space.
    for (std::string_view name : {"m.gguf", ".hidden", "...", "a..b", "model name.bin"}) {
        EXPECT_TRUE(is_safe_model_name(name)) << name;
    }
}

TEST_F(DesiredStoreTest, ModelPathsComeOnlyFromSafeNames) {
    // No models directory has been created, so the answer depends on the name alone and not on
    // whether the model exists.
    auto ok = model_file_for(root, "m.gguf");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, root / "models" / "m.gguf");
    // Joined to the models directory this name would lead to session.json directly under the root.
    // It is refused before a path is handed out, and the error repeats the name as given.
    auto bad = model_file_for(root, "../session.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid command: unsafe model_name: ../session.json");
}

TEST_F(DesiredStoreTest, OnlyNonEmptyRegularFilesOfTheKnownSizeCountAsInstalled) {
    const fs::path models = root / "models";
    // "weights" is 7 bytes long, which is why a known size of 7 matches below and 8 doesn't. With
    // no size given, any non-empty regular file will do.
    write_bytes(models / "full.gguf", "weights");
    write_bytes(models / "empty.gguf", "");
    fs::create_directories(models / "dir.gguf");
    fs::create_symlink(models / "full.gguf", models / "link.gguf");

    EXPECT_TRUE(is_installed_model_file(models / "full.gguf"));
    EXPECT_TRUE(is_installed_model_file(models / "full.gguf", 7));
    EXPECT_FALSE(is_installed_model_file(models / "full.gguf", 8));
    EXPECT_FALSE(is_installed_model_file(models / "empty.gguf"));
    EXPECT_FALSE(is_installed_model_file(models / "dir.gguf"));
    EXPECT_FALSE(is_installed_model_file(models / "missing.gguf"));
    // The link is followed, so it counts because its target is a regular file with content.
    EXPECT_TRUE(is_installed_model_file(models / "link.gguf"));
}

TEST_F(DesiredStoreTest, MarkingSetsInstalledFromTheModelsDirectoryAndActiveForServedModels) {
    const fs::path models = root / "models";
    write_bytes(models / "served.gguf", "w");
    write_bytes(models / "plain.gguf", "w");
    write_bytes(models / "cls.tflite", "w");
    write_bytes(models / "empty.gguf", "");
    write_bytes(root / "evil.gguf", "w");  // reachable only through an unsafe name

    DesiredState state;
    // The last three entries have an alias but no usable file: one is empty, one exists but is
    // named through "..", and "." names the models directory itself.
    state.pipelines.push_back(llm("served", "served.gguf", "s"));
    state.pipelines.push_back(llm("plain", "plain.gguf"));
    state.pipelines.push_back(PipelineEntry{Pipeline(ImageClassifier{"cls", "cls.tflite"})});
    state.pipelines.push_back(llm("empty", "empty.gguf", "e"));
    state.pipelines.push_back(llm("evil", "../evil.gguf", "x"));
    state.pipelines.push_back(llm("dot", ".", "d"));
    mark_installed_pipelines(state, root);

    // Each pair is installed, then active, in the order the pipelines were added. Active needs
    // both a counted file and a serving block: "plain" and "cls" have only the file, "empty",
    // "evil" and "dot" only the block.
    const std::vector<std::pair<bool, bool>> expected = {
        {true, true}, {true, false}, {true, false}, {false, false}, {false, false}, {false, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(state.pipelines[i].installed, expected[i].first) << i;
        EXPECT_EQ(state.pipelines[i].active, expected[i].second) << i;
    }
}

TEST(ServingEndpoint, ViewOfEachKind) {
    // The two ports differ so that each result shows its source: 9100 for the language model, 9003
    // for the transcriber that names no port of its own.
    qelt_test::EnvGuard env;
    env.set("QELT_SERVE_PORT", "9100").set("QELT_STT_BACKEND_PORT", "9003");
    using qelt_core::transport::ModelStatusMessage;

    PipelineEntry served = llm("a", "a.gguf", "a");
    served.installed = served.active = true;
    // The first two values follow the entry's installed and active flags, and the last is the
    // serving port.
    EXPECT_EQ(serving_endpoint(served),
              (ModelStatusMessage{true, true, true, 1, 1, std::uint16_t{9100}}));

    // Installed but without a serving block, a language model reports no port and none of the
    // optional values.
    PipelineEntry plain = llm("b", "b.gguf");
    plain.installed = true;
    EXPECT_EQ(serving_endpoint(plain), (ModelStatusMessage{true, false, false, std::nullopt, std::nullopt, std::nullopt}));

    // Active without a file is a combination set by hand here. The report keeps the active flag
    // but gives no port, since there is no model to serve.
    PipelineEntry missing = llm("c", "c.gguf", "c");
    missing.active = true;
    EXPECT_EQ(serving_endpoint(missing), (ModelStatusMessage{false, true, false, 1, std::nullopt, std::nullopt}));

    // A classifier has no serving block either, yet its third value is true where the plain
    // language model above gives false.
    PipelineEntry cls{Pipeline(AudioClassifier{"d", "d.tflite"})};
    cls.installed = true;
    EXPECT_EQ(serving_endpoint(cls), (ModelStatusMessage{true, false, true, std::nullopt, 1, std::nullopt}));

    // The port in the serving block wins over the environment: 7000 is reported although
    // QELT_STT_BACKEND_PORT says 9003. Once the port is reset, the variable decides.
    AudioTranscriber stt{"e", "e.bin", {}, SttServing{"w", {}, std::uint16_t{7000}}};
    PipelineEntry own_port{Pipeline(stt)};
    own_port.installed = true;
    EXPECT_EQ(serving_endpoint(own_port).serving_port, 7000);
    stt.serving->port.reset();
    PipelineEntry env_port{Pipeline(stt)};
    env_port.installed = true;
    EXPECT_EQ(serving_endpoint(env_port).serving_port, 9003);
}

// Five legacy pipelines go in and three come out, in their old order. "p2" is dropped because it
// has no model_path and "p3" because its type isn't a language model; a missing id alone doesn't
// drop an entry.
TEST_F(DesiredStoreTest, LegacyConfigurationBecomesLanguageModelPipelines) {
    const fs::path models = root / "models";
    write_bytes(models / "qwen.gguf", "w");
    auto legacy = qelt_core::json::parse_json(R"({"pipelines": [
      {"id": "p1", "active": true, "source": {"type": "language_model", "args": {
         "model_path": "/old/models/qwen.gguf", "n_ctx": 8192, "n_gpu_layers": -1,
         "cors_allowed_origins": ["https://a.example", 3, "https://b.example"]}}},
      {"id": "p2", "source": {"type": "language_model", "args": {"n_ctx": 1}}},
      {"id": "p3", "source": {"type": "speech", "args": {"model_path": "w.bin"}}},
      {"active": true, "source": {"type": "language_model", "args": {
         "model_path": "x.gguf.gguf", "alias": "named", "n_ctx": 1.5, "n_gpu_layers": 4294967296}}},
      {"id": "p5", "active": true, "source": {"type": "language_model", "args": {"model_path": ".gguf"}}}
    ]})");
    ASSERT_TRUE(legacy);
    DesiredState state = desired_state_from_legacy(*legacy, models);
    ASSERT_EQ(state.pipelines.size(), 3u);

    const auto& first = std::get<LanguageModel>(state.pipelines[0].pipeline);
    EXPECT_EQ(first.pipeline_id, "p1");
    // Only the last part of the old path is kept, so /old/models/qwen.gguf becomes qwen.gguf and
    // is looked up in the models directory passed in.
    EXPECT_EQ(first.model_name, "qwen.gguf");
    EXPECT_EQ(first.engine.n_ctx, 8192u);
    // A value that doesn't fit is dropped on its own and the pipeline stays. Here that is -1; in
    // the second result it is 1.5, which isn't whole, and 4294967296, one more than 32 unsigned
    // bits can hold.
    EXPECT_EQ(first.engine.n_gpu_layers, std::nullopt);
    ASSERT_TRUE(first.serving);
    // With no alias in the legacy entry, the model name without its .gguf ending is used.
    EXPECT_EQ(first.serving->alias, "qwen");
    // The number 3 among the origins is skipped, and the strings around it keep their order.
    EXPECT_EQ(first.serving->origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_TRUE(state.pipelines[0].installed);
    // Active stays false although the legacy entry says true and the file is there; the conversion
    // fills in installed only.
    EXPECT_FALSE(state.pipelines[0].active);

    const auto& second = std::get<LanguageModel>(state.pipelines[1].pipeline);
    EXPECT_EQ(second.pipeline_id, "");
    EXPECT_EQ(second.model_name, "x.gguf.gguf");
    EXPECT_EQ(second.serving->alias, "named");
    EXPECT_EQ(second.engine.n_ctx, std::nullopt);
    EXPECT_EQ(second.engine.n_gpu_layers, std::nullopt);
    EXPECT_FALSE(state.pipelines[1].installed);

    // Removing the ending from ".gguf" leaves nothing, so the alias is empty, but the entry is
    // still kept.
    EXPECT_EQ(std::get<LanguageModel>(state.pipelines[2].pipeline).serving->alias, "");

    // A JSON value that isn't an object gives the fresh state and no error, as the function
    // returns a plain state.
    EXPECT_EQ(desired_state_from_legacy(qelt_core::json::Value("x"), models), fresh_desired_state());
}


// The daemon's saves: a state whose bytes are already durable in that very file writes nothing;
// any other case writes, whatever happened to the file in between.
TEST_F(DesiredStoreTest, RememberedSaveWritesOnlyWhatTheFileDoesNotHold) {
    // The between step runs after the first save and before the second; writes says whether that
    // second save must put a new file in place.
    struct Case {
        const char* what;
        std::function<void(DesiredState&, const fs::path&)> between;
        bool writes;
    };
    const std::vector<Case> cases{
        {"nothing changed", [](DesiredState&, const fs::path&) {}, false},
        {"the state changed", [](DesiredState& s, const fs::path&) { s.peer_serving_enabled = true; }, true},
        {"the file was removed", [](DesiredState&, const fs::path& f) { fs::remove(f); }, true},
        {"the file was replaced with other bytes",
         [](DesiredState&, const fs::path& f) {
             // Removing the name first puts the new bytes in another inode, and the hard link goes
             // on holding the saved one.
             fs::remove(f);
             write_bytes(f, "{}");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the state directory. This also removes the "kept" link of the
        // case before, which would otherwise make create_hard_link throw.
        fs::remove_all(root / "state");
        DesiredState state = fresh_desired_state();
        state.pipelines.push_back(llm("p1", "m1.gguf", "m1"));
        // The record starts empty, is filled by the first successful save and is handed to the
        // second, which is how that save can know that its bytes are already stored.
        std::optional<DurableDesiredFile> durable;
        ASSERT_TRUE(desired_state_save(state, root, durable));
        ASSERT_TRUE(durable.has_value());
        // A second name keeps the saved file's inode from being reused, so that a write, which
        // renames a new file onto the name, always shows as another inode.
        const fs::path kept = root / "state" / "kept";
        fs::create_hard_link(file, kept);
        struct stat first{};
        // The inode is read through the second name, which stays put whatever the step below does
        // to the first.
        ASSERT_EQ(::lstat(kept.c_str(), &first), 0);

        c.between(state, file);
        ASSERT_TRUE(desired_state_save(state, root, durable));

        struct stat second{};
        ASSERT_EQ(::lstat(file.c_str(), &second), 0);
        // Both sides are booleans, so a needless write fails the case just as a skipped one does.
        EXPECT_EQ(second.st_ino != first.st_ino, c.writes);
        // Whether or not a write happened, the file must now hold the current state. In the "{}"
        // case the pipeline is back only because the second save noticed the foreign bytes.
        auto stored = desired_state_load(root);
        ASSERT_TRUE(stored) << stored.error().text();
        EXPECT_EQ(stored->peer_serving_enabled, state.peer_serving_enabled);
        EXPECT_EQ(stored->pipelines.size(), 1u);
    }
}

TEST_F(DesiredStoreTest, RememberedSaveTriesAgainAfterAFailureAndReportsEachOne) {
    DesiredState state = fresh_desired_state();
    state.pipelines.push_back(llm("p1", "m1.gguf"));
    std::optional<DurableDesiredFile> durable;
    ASSERT_TRUE(desired_state_save(state, root, durable));

    // A directory where the file must go makes the rename fail, for the same bytes too.
    fs::remove(file);
    fs::create_directories(file / "blocker");
    // The second attempt has the same bytes and the same obstacle. It must fail too, and the
    // cleared record is what keeps it from passing for a save already done.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto saved = desired_state_save(state, root, durable);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
        EXPECT_FALSE(durable.has_value());
    }

    // The directory has a child, so a plain remove would fail. The following save succeeds with
    // the same state and no other preparation.
    fs::remove_all(file);
    ASSERT_TRUE(desired_state_save(state, root, durable));
    auto stored = desired_state_load(root);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->pipelines.size(), 1u);
}

// On a full disk a failed save leaves the last durable file, and the next save of the very same
// state must not take that failure for success.
TEST(DesiredStoreFullDisk, RememberedSaveFailsAgainForTheSameStateUntilThereIsRoom) {
    qelt_test::SmallDisk disk(256 << 10);
    if (!disk.ready()) GTEST_SKIP() << disk.why_not();
    const fs::path root = disk.path() / "root";
    fs::create_directories(root / "state");
    DesiredState state = fresh_desired_state();
    state.pipelines.push_back(llm("p1", "m1.gguf"));
    std::optional<DurableDesiredFile> durable;
    ASSERT_TRUE(desired_state_save(state, root, durable));
    const auto before = read_bytes(root / "state" / "desired.json");
    // The path of the filler is kept so that the test can free the space again later.
    const fs::path filler = disk.fill();

    // The state has to differ from the stored one, since an unchanged state would need no write
    // and so no space.
    state.peer_serving_enabled = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto saved = desired_state_save(state, root, durable);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), "io: No space left on device (os error 28)");
        // The old bytes are still complete after each failure, so a save that runs out of space
        // never touches the file under its real name.
        EXPECT_EQ(read_bytes(root / "state" / "desired.json"), before);
    }

    fs::remove(filler);
    ASSERT_TRUE(desired_state_save(state, root, durable));
    auto stored = desired_state_load(root);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_TRUE(stored->peer_serving_enabled);
}

}  // namespace

// A full disk must not keep the agent from starting: the start-up save writes only a state
// that differs from the file, and a changed one still fails as a save does.
TEST(DesiredStoreFullDisk, AnUnchangedStateNeedsNoSpaceAndAChangedOneFailsLeavingTheFile) {
    qelt_test::SmallDisk disk(256 << 10);
    if (!disk.ready()) GTEST_SKIP() << disk.why_not();
    const fs::path root = disk.path() / "root";
    fs::create_directories(root / "state");
    DesiredState state = fresh_desired_state();
    state.pipelines.push_back(llm("p1", "m1.gguf"));
    ASSERT_TRUE(desired_state_save(state, root));
    const auto before = read_bytes(root / "state" / "desired.json");
    disk.fill();

    // Loading works on the full disk, and saving what was just loaded succeeds because there is
    // nothing to write.
    auto loaded = desired_state_load(root);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(desired_state_save_if_changed(*loaded, root));

    // One changed flag is enough to need a write, which then fails for lack of space and leaves
    // the earlier bytes in place.
    loaded->peer_serving_enabled = true;
    auto changed = desired_state_save_if_changed(*loaded, root);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "io: No space left on device (os error 28)");
    EXPECT_EQ(read_bytes(root / "state" / "desired.json"), before);
}
