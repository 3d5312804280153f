/*
 * Checks how the agent's status snapshot is derived from the daemon's inputs and then published.
 * Small builders make pipeline entries and sessions, and StatusFixture ties them to a StatusInputs
 * through pointers, so a test edits a member and simply calls again. The earlier tests take single
 * rules: phase, model views, progress, conditions and verdict. The later ones run refresh_status,
 * which updates a watch and the status file together and returns whether anything changed. The
 * last test enters through DaemonHandle and DaemonState instead of hand-filled inputs. The clock
 * is passed in as a number, while default ports can be overridden through the environment.
 */
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "daemon/status.hpp"
#include "foundation/paths.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/file_text.hpp"

namespace fs = std::filesystem;
using namespace qelt_core;
using namespace qelt_core::daemon;
using namespace qelt_core::status;
using qelt_core::status::Problem;
using qelt_core::status::Severity;
using qelt_core::status::Verdict;
namespace desired = qelt_core::desired;
namespace session = qelt_core::session;
namespace status = qelt_core::status;
using qelt_test::EnvGuard;
using qelt_test::TempDir;

namespace {

// A fixed clock in Unix seconds keeps ages such as kNow - 599 exact, so the tests around the
// ten-minute limit do not depend on the real time.
constexpr std::uint64_t kNow = 1'700'000'000;

// The alias matters only when serving is true; otherwise the entry carries no serving record at
// all. An entry with serving set but installed false stands for a model that is wanted and not yet
// on disk.
desired::PipelineEntry language_model(std::string id, bool installed, bool serving, std::string alias = "chat") {
    desired::LanguageModel lm{.pipeline_id = std::move(id), .model_name = "llama.gguf"};
    if (serving) lm.serving = desired::Serving{.alias = std::move(alias)};
    return desired::PipelineEntry{desired::Pipeline(lm), installed, false};
}

// The entry is installed and has a serving record in every case. A nullopt port means the record
// names none, which leaves the choice to the environment variable or the default.
desired::PipelineEntry transcriber(std::string id, std::optional<std::uint16_t> port) {
    desired::AudioTranscriber at{.pipeline_id = std::move(id), .model_name = "whisper.bin"};
    at.serving = desired::SttServing{.alias = "listen", .port = port};
    return desired::PipelineEntry{desired::Pipeline(at), true, false};
}

// A classifier has no serving record, so there is no alias or port to pass here. Its active flag
// is separate from installed, and the model view reports an active one through inference.
desired::PipelineEntry image_classifier(std::string id, bool installed, bool active) {
    return desired::PipelineEntry{desired::Pipeline(desired::ImageClassifier{std::move(id), "mobilenet.tflite"}), installed,
                                active};
}

session::Session session_for(std::string device) {
    session::Session s;
    s.identity.device_id = std::move(device);
    s.identity.device_name = "bench";
    return s;
}

// The inputs point at the members next to them, including the optional session itself, so
// session.reset() or a new pipeline is seen by the next call without rewiring. Those pointers also
// mean that a copied fixture would still read the original's members.
struct StatusFixture : testing::Test {
    TempDir dir;
    Root root = dir.path();
    EnvGuard env;
    desired::DesiredState desired;
    std::optional<session::Session> session = session_for("dev-1");
    std::vector<EngineHealth> engines;
    std::map<std::string, std::string> llm_models;
    std::map<std::string, DownloadFigures> progress;
    StatusInputs in;

    StatusFixture() {
        // Both port variables are cleared first, so a value in the developer's shell cannot
        // replace the defaults that tests expect, such as 8100 for serving and 8003 for speech.
        env.unset("QELT_SERVE_PORT").unset("QELT_STT_BACKEND_PORT");
        // The directories must exist before a test writes a model file or refreshes the status
        // file. EXPECT is used because GoogleTest's fatal assertions cannot be used in a
        // constructor.
        EXPECT_TRUE(ensure_store_dirs(root));
        in.root = &root;
        in.desired = &desired;
        in.session = &session;
        in.engine_reports = &engines;
        in.llm_models = &llm_models;
        in.progress = &progress;
        in.now_unix = kNow;
    }
};

// Identifies the file behind a name. Replacing a file by renaming another over it keeps the path
// but changes the inode, so comparing two results tells a rewrite from no write, even when the
// text is equal.
ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

}  // namespace

TEST(StatusInitial, SnapshotTheWatchStartsWith) {
    EnvGuard env;
    // The variable has to be set before the snapshot is made, because the initial snapshot already
    // carries the serving port taken from it.
    env.set("QELT_SERVE_PORT", "9123");
    const auto s = new_status_snapshot();
    EXPECT_EQ(s.version, "2.0.0");
    EXPECT_EQ(s.edition, "headless");
    EXPECT_EQ(s.phase, AgentPhase::NeedsSetup);
    EXPECT_EQ(s.serve_port, 9123);
    EXPECT_FALSE(s.transport_connected);
    EXPECT_FALSE(s.device);
    EXPECT_EQ(s.health, status::Health{});
    EXPECT_EQ(s.hostname, status_host_name());
}

// Walks through the order of precedence: a missing or unknown device beats a download, a download
// beats serving, and serving beats idle. Each step undoes its own change before the next, so only
// one cause is looked at a time.
TEST_F(StatusFixture, PhaseRule) {
    desired.pipelines = {language_model("p1", true, true)};
    EXPECT_EQ(agent_phase(in), AgentPhase::Serving);

    // Empty figures are enough: the presence of a key in progress counts as a download, even with
    // zero bytes done. The key need not match a listed pipeline either, since p2 is not in
    // desired.
    progress["p2"] = DownloadFigures{};
    EXPECT_EQ(agent_phase(in), AgentPhase::Deploying);  // a download wins over serving
    progress.clear();

    in.device_unknown = true;  // a session the control plane no longer knows
    EXPECT_EQ(agent_phase(in), AgentPhase::NeedsSetup);
    in.device_unknown = false;

    session.reset();
    progress["p2"] = DownloadFigures{};
    EXPECT_EQ(agent_phase(in), AgentPhase::NeedsSetup);
    session = session_for("dev-1");
    progress.clear();

    // Neither entry alone is enough for Serving: p1 is installed but has no serving record, and p3
    // has the record but is not installed.
    desired.pipelines = {language_model("p1", true, false), language_model("p3", false, true)};
    EXPECT_EQ(agent_phase(in), AgentPhase::Idle);
    // An installed classifier makes the phase Serving although its active flag is false, unlike a
    // language model, which also needs a serving record.
    desired.pipelines.push_back(image_classifier("c1", true, false));
    EXPECT_EQ(agent_phase(in), AgentPhase::Serving);
}

TEST_F(StatusFixture, FreshDataRootWithoutASession) {
    session.reset();
    // The phase asks for setup, yet the wanted model must still be listed: the model list comes
    // from the desired state and does not depend on a session.
    desired.pipelines = {language_model("p1", false, true)};
    const auto s = build_status_snapshot(in);
    EXPECT_EQ(s.phase, AgentPhase::NeedsSetup);
    EXPECT_FALSE(s.device);
    ASSERT_EQ(s.models.size(), 1u);
    EXPECT_EQ(s.models[0].pipeline_id, "p1");
}

TEST_F(StatusFixture, ModelViewsByKind) {
    // The engine's context sizes and the loaded states in llm_models are keyed by alias, not by
    // pipeline id or file name. That is how p1, whose alias is chat, gets 8192 and loaded.
    engines = {EngineHealth{.kind = "llm", .running = true, .models = {"chat"}, .contexts = {{"chat", 8192}}}};
    llm_models = {{"chat", "loaded"}};
    { std::ofstream(model_file_path(root, "llama.gguf")) << std::string(1234, 'x'); }
    desired.pipelines = {language_model("p1", true, true), language_model("p2", false, true, "other"),
                         image_classifier("c1", true, true), transcriber("t1", std::nullopt),
                         transcriber("t2", std::uint16_t{9555})};
    env.set("QELT_SERVE_PORT", "8200");
    const auto s = build_status_snapshot(in);
    ASSERT_EQ(s.models.size(), 5u);

    const ModelView& lm = s.models[0];
    EXPECT_TRUE(lm.serving);
    EXPECT_EQ(lm.alias, "chat");
    EXPECT_EQ(lm.port, 8200);
    EXPECT_EQ(lm.context, 8192u);
    EXPECT_EQ(lm.state, "loaded");
    EXPECT_EQ(lm.size_bytes, 1234u);
    EXPECT_FALSE(lm.inference);

    // This entry does have a serving record with the alias other, but the view leaves alias and
    // port empty until the model is installed.
    const ModelView& not_installed = s.models[1];
    EXPECT_FALSE(not_installed.serving);
    EXPECT_FALSE(not_installed.alias);
    EXPECT_FALSE(not_installed.port);
    EXPECT_FALSE(not_installed.size_bytes);

    const ModelView& classifier = s.models[2];
    EXPECT_TRUE(classifier.serving);
    // With no serving record to name it, the classifier takes its alias from the file name without
    // the extension: mobilenet.tflite gives mobilenet.
    EXPECT_EQ(classifier.alias, "mobilenet");
    EXPECT_FALSE(classifier.port);
    EXPECT_EQ(classifier.inference, true);
    EXPECT_FALSE(classifier.size_bytes);  // installed, but no file to look at

    // The speech port is the record's own if it has one, here 9555 for t2, and otherwise the
    // default 8003. Once the variable is set, t1 moves to 9000 because its record names no port.
    EXPECT_EQ(s.models[3].port, 8003);
    EXPECT_EQ(s.models[4].port, 9555);
    env.set("QELT_STT_BACKEND_PORT", "9000");
    EXPECT_EQ(build_model_view(desired.pipelines[3], in).port, 9000);
}

TEST_F(StatusFixture, RetryTimeShowsOnlyForAHeldBackResumeWithoutProgress) {
    desired.pipelines = {language_model("p1", false, true), language_model("p2", false, true),
                         language_model("p3", true, true)};
    // One resume time is shared by the whole daemon, and the view decides which models show it.
    // Only p1 does: p2 already has progress, and p3 is installed and has nothing left to fetch.
    in.resume_at_unix = kNow + 600;
    progress["p2"] = DownloadFigures{.bytes_done = 10, .total_bytes = 100, .last_pct = 10};
    const auto s = build_status_snapshot(in);
    EXPECT_EQ(s.models[0].retry_at, kNow + 600);
    EXPECT_FALSE(s.models[1].retry_at);
    ASSERT_TRUE(s.models[1].progress);
    EXPECT_EQ(s.models[1].progress->pct, 10);
    EXPECT_FALSE(s.models[2].retry_at);
}

// The shown rate is rounded to the nearest 100000 and the time is rounded up to a multiple of five
// seconds. At 150000 bytes per second with 1000000 left, the rate shows 200000, while the time is
// 6.67 seconds and shows 10. Dividing by the rounded rate would give 5, so the exact rate must be
// used for the time. A rate of 0.5 gives neither value, and a finished download gives no time.
TEST(StatusProgress, RateAndRemainingTime) {
    struct Case {
        double rate;
        std::uint64_t done, total;
        std::optional<std::uint64_t> bytes_per_sec, eta;
    };
    const Case cases[] = {
        {0.5, 0, 1000, std::nullopt, std::nullopt},
        {0.0, 0, 1000, std::nullopt, std::nullopt},
        {149999.0, 0, 0, 100000, std::nullopt},  // unknown total: no time
        {150000.0, 0, 1000000, 200000, 10},
        {49999.0, 0, 100, 0, 5},
        {1.0, 100, 100, 0, std::nullopt},
        {1000000.0, 0, 10000000, 1000000, 10},
    };
    for (const auto& c : cases) {
        const auto view = progress_view(DownloadFigures{c.done, c.total, c.rate, 42});
        EXPECT_EQ(view.stage, "downloading");
        // The percentage is taken from the figures as given and not worked out from the byte
        // counts, so it stays 42 in each case, including the one with an unknown total.
        EXPECT_EQ(view.pct, 42);
        EXPECT_EQ(view.bytes_per_sec, c.bytes_per_sec) << c.rate;
        EXPECT_EQ(view.eta_secs, c.eta) << c.rate;
    }
}

TEST_F(StatusFixture, ConditionsForDiskAndEngines) {
    // The limit is exclusive and lies at 500 * 1024 * 1024 = 524288000 bytes. One byte less warns,
    // and the message counts in millions of bytes, hence 524 MB. An unknown amount of free space
    // gives no warning.
    in.free_disk_bytes = 524'287'999;
    EXPECT_EQ(status_conditions(in), std::vector<std::string>{"only 524 MB free on the disk Qelt uses"});
    in.free_disk_bytes = 524'288'000;
    EXPECT_TRUE(status_conditions(in).empty());
    in.free_disk_bytes.reset();
    EXPECT_TRUE(status_conditions(in).empty());

    // A stopped engine is reported only if it has models to serve. The stt engine is stopped with
    // an empty list and stays silent, classify is running, and so llm alone is named.
    engines = {EngineHealth{.kind = "stt", .running = false, .models = {}},
               EngineHealth{.kind = "llm", .running = false, .models = {"chat"}},
               EngineHealth{.kind = "classify", .running = true, .models = {"c"}}};
    EXPECT_EQ(status_conditions(in), std::vector<std::string>{"the llm engine isn't running"});
    progress["p1"] = DownloadFigures{};
    EXPECT_TRUE(status_conditions(in).empty());  // not while a download is in progress
}

// A problem affects the verdict while it is less than 600 seconds old: at 599 it counts, at 600 it
// no longer does. Among those that count, an error outranks a warning. A standing condition has no
// age and gives Warnings by itself, even beside an expired error.
TEST(StatusHealth, VerdictTable) {
    struct Case {
        std::vector<std::string> conditions;
        std::vector<Problem> problems;
        Verdict verdict;
    };
    const Case cases[] = {
        {{}, {}, Verdict::Healthy},
        {{"the llm engine isn't running"}, {}, Verdict::Warnings},
        {{}, {Problem{kNow - 599, Severity::Warning, "w", 1}}, Verdict::Warnings},
        {{}, {Problem{kNow - 600, Severity::Warning, "w", 1}}, Verdict::Healthy},
        {{}, {Problem{kNow - 599, Severity::Error, "e", 1}}, Verdict::Errors},
        {{}, {Problem{kNow - 600, Severity::Error, "e", 1}}, Verdict::Healthy},
        {{"c"}, {Problem{kNow - 600, Severity::Error, "e", 1}}, Verdict::Warnings},
        {{}, {Problem{kNow + 50, Severity::Error, "clock moved", 1}}, Verdict::Errors},  // future: age 0
        {{}, {Problem{kNow, Severity::Warning, "w", 1}, Problem{kNow - 900, Severity::Error, "e", 1}},
         Verdict::Warnings},
    };
    for (const auto& c : cases) {
        const auto health = build_health(c.conditions, c.problems, kNow);
        EXPECT_EQ(health.verdict, c.verdict);
        EXPECT_EQ(health.conditions, c.conditions);
        EXPECT_EQ(health.recent, c.problems);  // old problems stay listed
    }
}

TEST_F(StatusFixture, FileIsWrittenOnlyWhenTheSnapshotChanges) {
    WatchSender<StatusSnapshot> watch(new_status_snapshot());
    // Subscribing before the first refresh lets the reader notice that refresh as a change.
    auto reader = watch.subscribe();
    const fs::path file = status_json_path(root);

    ASSERT_TRUE(refresh_status(watch, in));
    ASSERT_TRUE(fs::exists(file));
    const ino_t first = inode(file);
    EXPECT_EQ(qelt_test::read_file(file), write_status_snapshot(watch.borrow()));
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::mask), fs::perms(0600));
    EXPECT_TRUE(reader.has_changed());

    // With equal inputs the call returns false and must leave the file alone, so programs watching
    // it are not woken for nothing.
    EXPECT_FALSE(refresh_status(watch, in));
    EXPECT_EQ(inode(file), first);  // every write is a new file moved onto the name

    in.connected = true;
    EXPECT_TRUE(refresh_status(watch, in));
    EXPECT_NE(inode(file), first);
    EXPECT_TRUE(watch.borrow().transport_connected);
}

// A refresh changes the published snapshot in place, field by field: a change to any one input
// alone must reach the readers and the file, and leave the snapshot a fresh build would give.
TEST_F(StatusFixture, EachInputAloneChangesThePublishedSnapshot) {
    // The lambdas below change these locals by reference, and the inputs hold their addresses.
    // They start empty, so a later case can show that merely filling one is noticed.
    std::optional<std::string> update;
    std::optional<std::string> lan;
    std::optional<routing::RoutingStatusReport> routing_report;
    in.update_available = &update;
    in.lan_api = &lan;
    in.routing_report = &routing_report;
    desired.pipelines = {language_model("p1", true, true)};
    engines = {EngineHealth{"llm", true, {"chat"}, {}}};

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The cases run in order and their changes add up, so some rely on earlier ones: GPU memory
    // needs the GPU, the started classifier is the last pipeline added, and a repeated problem
    // needs the first. Keep the order when inserting a case.
    const Case cases[] = {
        {"engine context", [&] { engines[0].contexts["chat"] = 4096; }},
        {"engine stops", [&] { engines[0].running = false; }},
        {"update offered", [&] { update = "2.1.0"; }},
        {"device renamed", [&] { session->identity.device_name = "rack-7"; }},
        {"session gone", [&] { session.reset(); }},
        {"session back", [&] { session = session_for("dev-2"); }},
        {"pipeline added", [&] { desired.pipelines.push_back(image_classifier("c1", true, false)); }},
        {"classifier started", [&] { desired.pipelines.back().active = true; }},
        {"model file appears", [&] { std::ofstream(model_file_path(root, "llama.gguf")) << "gguf"; }},
        {"model loaded", [&] { llm_models["chat"] = "loaded"; }},
        {"download starts", [&] { progress["p1"] = DownloadFigures{.bytes_done = 10, .total_bytes = 100}; }},
        {"download advances", [&] { progress["p1"].last_pct = 40; }},
        {"bus connected", [&] { in.connected = true; }},
        {"LAN address", [&] { lan = "http://192.168.1.5:8100/v1"; }},
        {"GPU found", [&] { in.gpus = std::vector<GpuView>{GpuView{"0", "Radeon", 8, 4}}; }},
        {"GPU memory", [&] { in.gpus->at(0).free_bytes = 2; }},
        {"routing report", [&] { routing_report = routing::RoutingStatusReport{.policy_id = "pol", .revision = "1"}; }},
        {"routing placement", [&] { routing_report->last_placement = "cloud"; }},
        {"problem", [&] { in.problems = {Problem{kNow, Severity::Error, "disk", 1}}; }},
        {"problem repeats", [&] { in.problems[0].count = 2; }},
        {"low disk", [&] { in.free_disk_bytes = 1'000'000; }},
        {"edition", [&] { in.headless = false; }},
        {"serving port", [&] { env.set("QELT_SERVE_PORT", "9100"); }},
    };
    WatchSender<StatusSnapshot> watch(new_status_snapshot());
    // Publishes the starting inputs first; otherwise the first case would pass merely because the
    // initial snapshot differs from them.
    ASSERT_TRUE(refresh_status(watch, in));
    for (const auto& c : cases) {
        c.change();
        // A new reader for each case starts at the current version, so has_changed speaks only of
        // the refresh that follows and not of earlier cases.
        auto reader = watch.subscribe();
        EXPECT_TRUE(refresh_status(watch, in)) << c.what;
        EXPECT_TRUE(reader.has_changed()) << c.what;
        const auto published = watch.borrow();
        EXPECT_EQ(published, build_status_snapshot(in)) << c.what;
        EXPECT_EQ(qelt_test::read_file(status_json_path(root)), write_status_snapshot(published)) << c.what;
        EXPECT_FALSE(refresh_status(watch, in)) << c.what << ": a second refresh changed something";
    }
}

TEST_F(StatusFixture, AnAgeingWarningChangesTheSnapshotWithNothingElseHappening) {
    WatchSender<StatusSnapshot> watch(new_status_snapshot());
    in.problems = {Problem{kNow - 599, Severity::Warning, "bus down", 1}};
    ASSERT_TRUE(refresh_status(watch, in));
    EXPECT_EQ(watch.borrow().health.verdict, Verdict::Warnings);
    EXPECT_FALSE(refresh_status(watch, in));
    // One second takes the warning from 599 to 600 seconds old, past the limit. The daemon
    // therefore has to keep refreshing as time passes, since no event announces this change.
    in.now_unix = kNow + 1;
    EXPECT_TRUE(refresh_status(watch, in));
    EXPECT_EQ(watch.borrow().health.verdict, Verdict::Healthy);
    EXPECT_NE(qelt_test::read_file(status_json_path(root)).find("\"verdict\": \"healthy\""), std::string::npos);
}

TEST_F(StatusFixture, SnapshotFieldsFromTheState) {
    std::optional<std::string> update = "2.1.0";
    std::optional<std::string> lan = "http://192.168.1.5:8100/v1";
    in.update_available = &update;
    in.lan_api = &lan;
    in.headless = false;
    in.gpus = std::vector<GpuView>{GpuView{"0", "Radeon", 8, 4}};
    const auto s = build_status_snapshot(in);
    EXPECT_EQ(s.edition, "desktop");
    EXPECT_EQ(s.update_available, "2.1.0");
    EXPECT_EQ(s.lan_api, lan);
    ASSERT_TRUE(s.device);
    EXPECT_EQ(s.device->device_id, "dev-1");
    EXPECT_EQ(s.device->name, "bench");
    ASSERT_TRUE(s.gpus);
    EXPECT_EQ(s.gpus->at(0).name, "Radeon");
    // The fixture cleared QELT_SERVE_PORT, so this is the default port.
    EXPECT_EQ(s.serve_port, 8100);
    EXPECT_EQ(s.hostname, status_host_name());
}

TEST(StatusOfTheDaemon, RefreshFromTheDaemonsState) {
    TempDir dir;
    ASSERT_TRUE(ensure_store_dirs(dir.path()));
    // The context is never run; it only supplies the executor for the command channel. It is
    // declared before the handle so that it is destroyed after it.
    boost::asio::io_context io;
    DaemonHandle handle{.root = dir.path(),
                        .status = WatchSender<StatusSnapshot>(new_status_snapshot()),
                        .commands = make_local_command_channel(io.get_executor()),
                        .headless = false};
    DaemonState state;
    state.session = session_for("dev-9");
    state.desired.pipelines = {language_model("p1", false, true)};
    // The daemon keeps its own progress record, which must be converted to the view's figures. The
    // numbers repeat a case from the rate table: 1000000 bytes at 150000 per second show as 10
    // seconds.
    state.downloads.progress["p1"] = ProgressEntry{.rate = 150000.0, .bytes_done = 0, .total_bytes = 1000000, .last_pct = 5};
    state.resume_at_unix = 123;  // without resume_at nothing is planned

    // The last argument is the connection state, which ends up in transport_connected. Flipping it
    // further down is enough to make a refresh report a change.
    ASSERT_TRUE(refresh_status(handle, state, true));
    const auto s = handle.status.borrow();
    EXPECT_EQ(s.edition, "desktop");
    EXPECT_EQ(s.phase, AgentPhase::Deploying);
    EXPECT_TRUE(s.transport_connected);
    ASSERT_EQ(s.models.size(), 1u);
    ASSERT_TRUE(s.models[0].progress);
    EXPECT_EQ(s.models[0].progress->pct, 5);
    EXPECT_EQ(s.models[0].progress->eta_secs, 10u);
    EXPECT_FALSE(s.models[0].retry_at);
    EXPECT_EQ(s.device->device_id, "dev-9");
    EXPECT_TRUE(fs::exists(status_json_path(dir.path())));
    EXPECT_FALSE(refresh_status(handle, state, true));
    EXPECT_TRUE(refresh_status(handle, state, false));  // the shutdown's refresh
}
