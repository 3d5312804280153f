/*
 * Checks what `quorvane status` prints, in three layers. The format tests call single formatting
 * functions with fixed numbers, the report tests build a StatusSnapshot by hand and compare the
 * text made from it, and the command tests run the command in-process against a temporary data
 * root. There the snapshot comes from a fake agent's socket when one listens, otherwise from the
 * status file on disk, and if neither gives one the agent is reported as not running. The control
 * address comes from the session file, so tests that need it save a session first.
 */
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <boost/asio/io_context.hpp>

#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "json/json.hpp"
#include "onboard/session_file.hpp"
#include "status.hpp"
#include "status/status_record.hpp"
#include "support/async_run.hpp"
#include "support/fake_agent_socket.hpp"
#include "support/temp_dir.hpp"
#include "support/file_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelt_core::status::EngineHealth;
using qelt_core::status::GpuView;
using qelt_core::status::ModelView;
using qelt_core::status::ProgressView;
using qelt_core::status::StatusSnapshot;
using qelt_core::status::Problem;
using qelt_core::status::Severity;
using qelt_core::status::Verdict;

// Passed as the current time, so ages and waits come out the same on each run: kNow - 90 is 90 s
// ago and kNow + 61 is 61 s away.
constexpr std::uint64_t kNow = 1'700'000'000;

// The stream is a temporary, so it is flushed and closed by the end of the statement.
// write_status_file depends on that: it sets the file's time right after, and a later flush would
// move it again.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The key and the bus password are the same strings that the diagnostics test puts in the agent
// log, so a change here has to be made there too. ASSERT_TRUE returns from this helper only; the
// calling test goes on with the failure recorded.
void save_session_with_api(const fs::path& root, const std::string& api_url) {
    qelt_core::session::Identity identity{"dev-1", "key-secret-123", api_url, "box", std::nullopt};
    qelt_core::session::TransportConfig transport{"zenoh", {"tcp/127.0.0.1:7447"}, "dev-1", "bus-pass-456"};
    ASSERT_TRUE(qelt_core::onboard::save_session(root, qelt_core::onboard::new_session(identity, transport)));
}

// Fields not set here keep their defaults, and the cases below build on that: a model made this
// way and left alone reads as not installed.
ModelView model(std::string pipeline, std::string name) {
    ModelView m;
    m.pipeline_id = std::move(pipeline);
    m.model_name = std::move(name);
    return m;
}

TEST(StatusFormats, SizesDurationsAndAges) {
    // Units are decimal and picked from the byte count before rounding, so 999'999'999 stays in MB
    // and prints as 1000.0 MB, while one byte more prints as 1.0 GB. 4'250'000'000 is exactly 4.25
    // GB, a tie that is expected to become 4.2.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0.0 MB"}, {512'000'000, "512.0 MB"}, {999'999'999, "1000.0 MB"}, {1'000'000'000, "1.0 GB"}, {4'250'000'000, "4.2 GB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(quorvane::format_size(bytes), text) << bytes;

    // From 60 s on, the time is rounded up to whole minutes and then split into hours: 61 s is 2
    // min, 3541 s is 60 min and so 1 h 0 min, 7260 s is 121 min and so 2 h 1 min.
    const std::pair<std::uint64_t, const char*> durations[] = {
        {0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {61, "2 min"}, {3540, "59 min"}, {3541, "1 h 0 min"},
        {3600, "1 h 0 min"}, {3601, "1 h 1 min"}, {7260, "2 h 1 min"}};
    for (const auto& [seconds, text] : durations) EXPECT_EQ(quorvane::format_duration(seconds), text) << seconds;

    // Ages round down, unlike the durations above: 90 s is 1m, and 3599 s is still 59m. Just the
    // largest unit is shown, so 86399 s is 23h and one second more is 1d.
    const std::pair<std::uint64_t, const char*> ages[] = {
        {0, "0s ago"}, {59, "59s ago"}, {90, "1m ago"}, {3599, "59m ago"}, {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}};
    for (const auto& [seconds, text] : ages) EXPECT_EQ(quorvane::format_age(seconds), text) << seconds;

    EXPECT_EQ(quorvane::format_gpu_summary({}), "CPU only");
    // The last number of each GpuView is the free memory that gets printed; the 8 before it does
    // not show up. 500'000 bytes become 0.5 MB because small sizes stay in MB.
    EXPECT_EQ(quorvane::format_gpu_summary({GpuView{"cuda:0", "A", 8, 2'000'000'000}, GpuView{"cuda:1", "B", 8, 500'000}}),
              "A (cuda:0), 2.0 GB free; B (cuda:1), 0.5 MB free");
}

// The cases follow the order in which states win: progress, a planned retry, not installed,
// installed but not serving, no running engine for the alias, inference on or off, and last the
// port, context and state. Later cases copy an earlier one and change a few fields, so an edit to
// one case can change those built from it.
TEST(StatusFormats, ModelLineStatesInOrderOfPrecedence) {
    StatusSnapshot snapshot;
    // An engine is found through the aliases it lists: chat and plain belong to the running llm,
    // ears to the stopped stt.
    snapshot.engines = {EngineHealth{"llm", true, {"chat", "plain"}, {}}, EngineHealth{"stt", false, {"ears"}, {}}};

    struct Case {
        ModelView model;
        std::string line;
    };
    std::vector<Case> cases;
    auto downloading = model("p1", "big.gguf");
    downloading.size_bytes = 999'999'999;
    downloading.installed = true;  // progress wins over everything else
    // The rate is in bytes a second, so 12'500'000 becomes 12.5 MB/s, and the last number is the
    // seconds left.
    downloading.progress = ProgressView{"downloading", 42, 12'500'000, 59};
    cases.push_back({downloading, "big.gguf (1000.0 MB) [p1]: downloading 42%, 12.5 MB/s, 59 s left"});
    // Size, rate and time left are optional parts of the line: with none of them set, no comma or
    // empty parentheses may be left behind.
    auto bare_progress = model("p1", "big.gguf");
    bare_progress.progress = ProgressView{"verifying", 100, std::nullopt, std::nullopt};
    cases.push_back({bare_progress, "big.gguf [p1]: verifying 100%"});
    auto retrying = model("p2", "w.bin");
    // 61 s ahead rounds up to 2 min. The check after the loop formats the same model without a
    // clock: retry_at itself, 1'700'000'061, is then taken as the duration, which is 472222 h and
    // 861 s, and the 861 s round up to 15 min.
    retrying.retry_at = kNow + 61;
    cases.push_back({retrying, "w.bin [p2]: download retries in 2 min"});
    auto retry_passed = retrying;
    // kNow is unsigned, so taking it from an earlier time would wrap to a huge number; a retry
    // time that has passed has to read as 0 s.
    retry_passed.retry_at = kNow - 5;
    cases.push_back({retry_passed, "w.bin [p2]: download retries in 0 s"});
    cases.push_back({model("p3", "a.gguf"), "a.gguf [p3]: not installed"});
    auto installed = model("p4", "a.gguf");
    installed.installed = true;
    cases.push_back({installed, "a.gguf [p4]: installed"});
    auto no_alias = installed;
    no_alias.serving = true;  // without an alias no engine can be serving it
    cases.push_back({no_alias, "a.gguf [p4]: not running (engine stopped)"});
    auto stopped_engine = no_alias;
    // Now the alias does match an engine, but one that is not running, which gives the same words
    // as no match. The alias also takes the place of the model name in the line.
    stopped_engine.alias = "ears";
    cases.push_back({stopped_engine, "ears [p4]: not running (engine stopped)"});
    auto serving = no_alias;
    serving.alias = "chat";
    serving.port = 8201;
    serving.context = 4096;
    serving.state = "loaded";
    cases.push_back({serving, "chat [p4]: serving on 8201, context 4096, loaded"});
    auto port_only = serving;
    // Context and state each vanish with their comma when unset. The plain case below has no port
    // either, which leaves the bare word serving.
    port_only.context.reset();
    port_only.state.reset();
    cases.push_back({port_only, "chat [p4]: serving on 8201"});
    auto plain = no_alias;
    plain.alias = "plain";
    cases.push_back({plain, "plain [p4]: serving"});
    auto inference_off = serving;
    // Port and context are still set from the serving case, which shows that a known inference
    // flag replaces those details.
    inference_off.inference = false;
    cases.push_back({inference_off, "chat [p4]: loaded (inference off)"});
    auto inference_on = serving;
    inference_on.inference = true;
    cases.push_back({inference_on, "chat [p4]: running inference"});

    for (const auto& c : cases) EXPECT_EQ(quorvane::format_model_line(snapshot, c.model, kNow), c.line);
    // A clock that can't be read shows the retry time itself.
    EXPECT_EQ(quorvane::format_model_line(snapshot, retrying, std::nullopt), "w.bin [p2]: download retries in 472222 h 15 min");
}

// The whole text is compared, so line order, indentation and the padding of the severity column
// are all fixed by this test.
TEST(StatusReport, LiveReportWithEverySection) {
    qelt_test::TempDir root;
    // The control line of the report comes from this saved session, not from the snapshot.
    save_session_with_api(root.path(), "https://control.example.net/api/v1");
    StatusSnapshot s;
    s.version = "2.0.0";
    s.edition = "headless";
    s.phase = qelt_core::status::AgentPhase::Serving;
    s.device = qelt_core::status::DeviceView{"dev-1", "box"};
    s.transport_connected = true;
    s.serve_port = 8100;
    s.lan_api = "http://192.168.1.5:8100/v1";
    // gpus is an optional list with three readings: unset gives no gpu line, empty gives CPU only,
    // and a filled one names the GPUs with their free memory, here the second number.
    s.gpus = std::vector<GpuView>{GpuView{"/dev/dri/card0", "RX 7900", 24'000'000'000, 20'000'000'000}};
    auto chat = model("p1", "llama.gguf");
    chat.alias = "chat";
    chat.installed = chat.serving = true;
    chat.port = 8201;
    chat.size_bytes = 4'200'000'000;
    s.models = {chat};
    // The word for a running engine depends on the engine: llm is running, while classify is
    // loaded. A stopped engine keeps its line, with an empty list.
    s.engines = {EngineHealth{"llm", true, {"chat"}, {}}, EngineHealth{"classify", true, {"cam"}, {}},
                 EngineHealth{"stt", false, {}, {}}};
    s.update_available = "2.1.0";
    s.health.verdict = Verdict::Warnings;
    s.health.conditions = {"disk almost full"};
    // The first problem has a count of 3 and gets (x3); a count of 1 adds nothing. The second lies
    // 100 s in the future, as can happen after a clock change, and its age is held at 0s instead
    // of wrapping.
    s.health.recent = {Problem{kNow - 90, Severity::Warning, "bus reconnecting", 3},
                       Problem{kNow + 100, Severity::Error, "boom", 1}};

    const std::string expected = "quorvane 2.0.0 headless (Serving)\n"
                                 "  device: box (dev-1)\n"
                                 "  control qelt: connected\n"
                                 "  control: https://control.example.net/api/v1\n"
                                 "  local API: http://localhost:8100/v1\n"
                                 "  network API: http://192.168.1.5:8100/v1\n"
                                 "  gpu: RX 7900 (/dev/dri/card0), 20.0 GB free\n"
                                 "  model chat (4.2 GB) [p1]: serving on 8201\n"
                                 "  llm: running [\"chat\"]\n"
                                 "  classify: loaded [\"cam\"]\n"
                                 "  stt: stopped []\n"
                                 "  update available: 2.1.0\n"
                                 "  health: warnings\n"
                                 "    disk almost full\n"
                                 "  recent:\n"
                                 "      1m ago  warning  bus reconnecting (x3)\n"
                                 "      0s ago  error    boom\n"
                                 "  logs: " + (root.path() / "logs").string() + "\n";
    // LiveSnapshot says that the data came from a running agent, so the phase goes into the first
    // line. LastKnownSnapshot in the next test puts "not running" there and moves the phase to a
    // second line with the age.
    EXPECT_EQ(quorvane::format_status_report(s, quorvane::LiveSnapshot{}, root.path(), kNow), expected);
}

TEST(StatusReport, WithoutADeviceNoDeviceLinesAndHealthyHasNoLogsLine) {
    qelt_test::TempDir root;
    save_session_with_api(root.path(), "https://control.example.net/api/v1");  // not read without a device
    StatusSnapshot s;
    // Edition and serve_port are not set in this test, yet the report shows headless and port
    // 8100, so both come from defaults.
    s.version = "2.0.0";
    s.phase = qelt_core::status::AgentPhase::NeedsSetup;
    s.gpus = std::vector<GpuView>{};
    // Twelve problems, w0 to w11, against a limit of ten: w9 has to be the last one shown and w10
    // is cut.
    for (int i = 0; i < 12; ++i) s.health.recent.push_back(Problem{kNow, Severity::Warning, "w" + std::to_string(i), 1});
    const auto report = quorvane::format_status_report(s, quorvane::LastKnownSnapshot{std::nullopt}, root.path(), kNow);
    // All text before the recent list is compared as one piece, which also proves that the device
    // and control lines are gone, although a session was saved.
    EXPECT_EQ(report.substr(0, report.find("  recent:\n")),
              "quorvane 2.0.0 headless (not running)\n"
              "  last known state (age unknown): NeedsSetup\n"
              "  local API: http://localhost:8100/v1\n"
              "  gpu: CPU only\n"
              "  health: healthy\n");
    EXPECT_NE(report.find("w9\n"), std::string::npos);
    EXPECT_EQ(report.find("w10"), std::string::npos) << "only the first ten problems";
    // The logs line follows the verdict, not the list of problems: recent problems under a healthy
    // verdict do not bring it.
    EXPECT_EQ(report.find("  logs:"), std::string::npos);
}

TEST(StatusReport, BuiltInControlPlaneIsNotNamed) {
    qelt_test::TempDir root;
    save_session_with_api(root.path(), std::string(qelt_core::kDefaultApiBase));
    StatusSnapshot s;
    s.version = "2.0.0";
    s.device = qelt_core::status::DeviceView{"dev-1", std::nullopt};
    const auto report = quorvane::format_status_report(s, quorvane::LiveSnapshot{}, root.path(), kNow);
    // The expected text runs from the control qelt line straight into local API, so a control line
    // between them would break the match.
    EXPECT_NE(report.find("  device: unnamed (dev-1)\n  control qelt: disconnected\n  local API:"), std::string::npos)
        << report;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own data root and
// io_context, and no status file or socket carries over.
class StatusCommand : public ::testing::Test {
protected:
    boost::asio::io_context io;
    qelt_test::TempDir root;

    // Drives run_status to its end on io. The pair is true with the printed text, or false with
    // the error's text; on failure, whatever was already printed to out is dropped.
    std::pair<bool, std::string> status(bool json, std::optional<fs::path> diagnostics = std::nullopt,
                                        bool force = false) {
        std::ostringstream out;
        auto result =
            qelt_test::run_to_end(io, quorvane::run_status(json, std::move(diagnostics), root.path(), out, force));
        if (!result) return {false, result.error().text()};
        return {true, out.str()};
    }

    // A status file that remembers a connected, enrolled agent, written `age` ago.
    void write_status_file(std::chrono::seconds age) {
        StatusSnapshot s;
        s.version = "2.0.0";
        s.device = qelt_core::status::DeviceView{"dev-1", "box"};
        s.transport_connected = true;
        const auto path = qelt_core::status_json_path(root.path());
        write_file(path, qelt_core::status::write_status_snapshot(s));
        // The report takes its age from the file's modification time, so this has to come after
        // the write, which sets that time to now. An age of 90s leaves room for a slow run: the
        // text stays "1m ago" until 120 s.
        fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    }
};

TEST_F(StatusCommand, NothingToShowIsNoFailureAndWritesNothing) {
    EXPECT_EQ(status(false), std::make_pair(true, std::string("quorvane not running\n")));
    EXPECT_EQ(status(true), std::make_pair(true, std::string("{\"running\":false}\n")));
    const auto target = root.path() / "out" / "diag.txt";
    // With nothing to report, the diagnostics option changes nothing: the same line is printed and
    // the target is not created.
    EXPECT_EQ(status(false, target), std::make_pair(true, std::string("quorvane not running\n")));
    EXPECT_FALSE(fs::exists(target));
    // Broken JSON in the status file counts as having no file at all.
    write_file(qelt_core::status_json_path(root.path()), "{not json");
    EXPECT_EQ(status(false), std::make_pair(true, std::string("quorvane not running\n")));
    // A file that cannot be read is no internal error either.
    fs::remove(qelt_core::status_json_path(root.path()));
    // A directory in the file's place fails to read even for root, whom permission bits would not
    // stop, so the case holds under root as well.
    fs::create_directories(qelt_core::status_json_path(root.path()));
    EXPECT_EQ(status(false), std::make_pair(true, std::string("quorvane not running\n")));
    EXPECT_EQ(status(true), std::make_pair(true, std::string("{\"running\":false}\n")));
}

TEST_F(StatusCommand, LastKnownStateIsShownAsDisconnectedWithItsAge) {
    // The file says transport_connected is true, but nobody answers on the socket, so both output
    // forms have to turn it into disconnected. The phase was not set when the file was written and
    // reads back as Idle.
    write_status_file(90s);
    const auto [ok, report] = status(false);
    ASSERT_TRUE(ok) << report;
    EXPECT_TRUE(report.starts_with("quorvane 2.0.0 headless (not running)\n"
                                   "  last known state (1m ago): Idle\n"
                                   "  device: box (dev-1)\n"
                                   "  control qelt: disconnected\n"))
        << report;

    const auto [json_ok, json] = status(true);
    ASSERT_TRUE(json_ok);
    EXPECT_TRUE(json.starts_with("{\n  \"device\": {\n    \"device_id\": \"dev-1\",\n    \"name\": \"box\"\n  },\n"))
        << json;
    auto value = qelt_core::json::parse_json(json);
    ASSERT_TRUE(value);
    // The command adds running beside the snapshot's own top-level fields, and overrides
    // transport_connected.
    EXPECT_EQ(*value->find("running"), qelt_core::json::Value(false));
    EXPECT_EQ(*value->find("transport_connected"), qelt_core::json::Value(false));
}

TEST_F(StatusCommand, AnAgentThatAnswersWithoutItsStatusIsBusyNotStopped) {
    qelt_test::FakeAgentSocket agent(root.path());
    // With this file present a fallback would succeed and return ok. The checks below therefore
    // prove that an agent that answers at all, even with an error, keeps the file from being used.
    write_status_file(5s);
    const std::pair<const char*, const char*> cases[] = {
        {R"({"Err":"too many connections to the agent; try again"})",
         "the agent is busy: too many connections to the agent; try again"},
        {R"("Ok")", "unexpected reply from the agent: Ok"},
    };
    for (const auto& [reply, error] : cases) {
        agent.reply_with(reply);
        // The JSON option makes no difference here: the error is the same plain text in both
        // forms.
        for (const bool json : {false, true}) {
            const auto [ok, text] = status(json);
            EXPECT_FALSE(ok) << reply;
            EXPECT_EQ(text, error);
        }
    }
}

TEST_F(StatusCommand, LiveSnapshotIsMarkedRunning) {
    qelt_test::FakeAgentSocket agent(root.path());
    // No status file is written in this test, so the values can only come from the socket. The
    // reply leaves out the edition, which falls back to headless, and the lowercase phase prints
    // as Serving.
    agent.reply_with(R"({"Status":{"version":"2.0.0","phase":"serving","engines":[],"update_available":null,)"
                     R"("device":{"device_id":"dev-9","name":null},"transport_connected":true}})");
    const auto [ok, report] = status(false);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(report.starts_with("quorvane 2.0.0 headless (Serving)\n  device: unnamed (dev-9)\n  control qelt: connected\n"))
        << report;
    const auto [json_ok, json] = status(true);
    auto value = qelt_core::json::parse_json(json);
    ASSERT_TRUE(value) << json;
    EXPECT_EQ(*value->find("running"), qelt_core::json::Value(true));
    EXPECT_EQ(*value->find("transport_connected"), qelt_core::json::Value(true));
}

TEST_F(StatusCommand, DiagnosticsFileIsOwnerOnlyAndMasksTheSessionsSecrets) {
    write_status_file(5s);
    save_session_with_api(root.path(), "https://control.example.net/api/v1");
    // Both strings match those in the session saved above, and neither may reach the diagnostics
    // file.
    write_file(qelt_core::agent_log_path(root.path()), "connected with key-secret-123 and bus-pass-456\n");
    const auto target = root.path() / "support" / "diag.txt";
    const auto [ok, printed] = status(true, target);
    ASSERT_TRUE(ok) << printed;
    // With a diagnostics target, out gets this one line alone. The JSON form asked for by the
    // first argument goes into the file instead, as the "running" check below shows.
    EXPECT_EQ(printed, "diagnostics written to " + target.string() + "\n");
    struct stat info{};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto report = qelt_test::read_file(target);
    EXPECT_NE(report.find("== status =="), std::string::npos);
    EXPECT_NE(report.find("\"running\": false"), std::string::npos) << report;
    EXPECT_EQ(report.find("key-secret-123"), std::string::npos) << report;
    EXPECT_EQ(report.find("bus-pass-456"), std::string::npos) << report;
}

TEST_F(StatusCommand, DiagnosticsThatCannotBeWrittenFailWithTheIoError) {
    write_status_file(5s);
    // A regular file can't act as the parent folder of diag.txt, not even for root, so the write
    // is bound to fail.
    write_file(root.path() / "blocker", "a file where a folder should be");
    const auto [ok, text] = status(false, root.path() / "blocker" / "diag.txt");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(text.starts_with("io: ")) << text;
}

TEST_F(StatusCommand, DiagnosticsAreWrittenOnlyAsANewFileOrOverARegularOneWhenForced) {
    write_status_file(5s);
    const fs::path dir = root.path() / "targets";
    fs::create_directories(dir / "a-directory");
    write_file(dir / "passwd", "root:x:0:0\n");
    ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "passwd", dir / "a-link");
    // The link's target does not exist, so a check that follows links would take this path for a
    // free name and the write would create "nowhere". The end of the test rules that out.
    fs::create_symlink(dir / "nowhere", dir / "a-dangling-link");
    // Making a device node needs root, and even root may be denied it in a container, so the
    // "full" case runs just when mknod worked. The && keeps mknod from being tried as another
    // user.
    const bool can_make_devices = ::geteuid() == 0 && ::mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;

    // error holds the part after the path; the loop puts the target in front before comparing.
    struct Case {
        const char* name;
        bool force;
        const char* error;  // none: written
    };
    // The special file types are tried with force set, to show that it does not help there; it
    // only lets a regular file be replaced. Order matters for passwd: the refused run has to come
    // before the forced one replaces it.
    const Case cases[] = {
        {"a-directory", true, " is a directory; the diagnostics file is written only as a new regular file"},
        {"a-fifo", true, " is a FIFO; the diagnostics file is written only as a new regular file"},
        {"a-link", true, " is a symbolic link; the diagnostics file is written only as a new regular file"},
        {"a-dangling-link", true, " is a symbolic link; the diagnostics file is written only as a new regular file"},
        {"full", true, " is a device; the diagnostics file is written only as a new regular file"},
        {"passwd", false, " already exists; pass --force to replace it"},
        {"new.txt", false, nullptr},
        {"passwd", true, nullptr},
    };
    for (const auto& c : cases) {
        if (std::string_view(c.name) == "full" && !can_make_devices) continue;
        const fs::path target = dir / c.name;
        const auto [ok, text] = status(false, target, c.force);
        if (c.error) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(text, target.string() + c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name << ": " << text;
        // symlink_status does not follow links, so this looks at the target itself and not at
        // something it points to.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << c.name;
        EXPECT_NE(qelt_test::read_file(target).find("== status =="), std::string::npos) << c.name;
        struct stat info{};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // passwd was first written with an ordinary creation mode, so 0600 here means that a
        // replaced file does not keep its old, usually wider mode. The mask 07777 also covers the
        // set-id and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, 0600u) << c.name;
    }
    // What the refused paths led to is as it was.
    EXPECT_TRUE(fs::is_fifo(dir / "a-fifo"));
    EXPECT_TRUE(fs::is_symlink(dir / "a-link"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    if (can_make_devices) {
        EXPECT_TRUE(fs::is_character_file(dir / "full"));
    }
}

}  // namespace
