/*
 * Tests reading, writing and debug printing of the whole status snapshot. Two fixtures carry most
 * of the work: a text with just the required keys, which shows what the reader fills in, and a
 * fully populated value, which shows what the writers emit and must survive a round trip. The
 * reader takes a missing serve port from the QELT_SERVE_PORT environment variable, so tests that
 * look at that default must fix the variable before they parse. Expected errors include line and
 * column, which ties them to the exact spelling of each input.
 */
#include <gtest/gtest.h>

#include <string>

#include "status/status_record.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/read_outcome.hpp"

namespace {

using qelt_core::status::AgentPhase;
using qelt_core::status::DeviceView;
using qelt_core::status::EngineHealth;
using qelt_core::status::GpuView;
using qelt_core::status::ModelView;
using qelt_core::status::ProgressView;
using qelt_core::status::StatusSnapshot;
using qelt_core::status::parse_status_snapshot;
namespace json = qelt_core::json;
namespace routing = qelt_core::routing;
namespace status = qelt_core::status;

// Holds the three keys that have no default in the object form. The text is 47 bytes long, and the
// trailing-characters case below depends on that length for its column 49.
constexpr const char* kMinimal = R"({"version":"2.0.0","phase":"idle","engines":[]})";

// Goes through parse_status_snapshot, not the generic record reader, so the faults are those that
// callers of the snapshot entry point get.
std::string read_error(std::string_view text) { return records_test::read_outcome(parse_status_snapshot(text)); }

// Builds a snapshot whose fields sit at awkward values: integer maxima, strings that need escaping
// and map entries given out of order. One engine and one model are filled in and a second of each
// is left nearly bare, so one text shows both the written and the left-out keys. The compact-form
// test spells out this value in full, so a change here has to be made there too.
StatusSnapshot full_snapshot() {
    StatusSnapshot s;
    s.version = "2.0.0";
    s.edition = "desktop";
    s.phase = AgentPhase::Serving;
    // The contexts are listed with `qwen` first, but they are written with `llama` first because
    // the map orders its keys. The second engine has no contexts, so that key is absent from its
    // output.
    s.engines = {EngineHealth{"llm", true, {"qwen", "llama"}, {{"qwen", 8192}, {"llama", 4096}}},
                 EngineHealth{"stt", false, {}, {}}};
    s.update_available = "2.1.0";
    // The quotes and the newline must be escaped on writing. The newline also matters to the check
    // that compact output is one line, since a raw one would break it.
    s.device = DeviceView{"dev-1", "Lab \"one\"\n"};
    ModelView served;
    served.pipeline_id = "pl-1";
    served.model_name = "qwen.gguf";
    served.alias = "qwen";
    served.installed = true;
    served.serving = true;
    // 65535 is the largest u16, and the 255 percent below is the largest u8: the reader and writer
    // bound `pct` by its type and not at 100.
    served.port = 65535;
    served.progress = ProgressView{"downloading", 255, 300000, 15};
    served.context = 8192;
    // This is 2^64 - 1. A double cannot hold it exactly, so the round trip would fail if the size
    // passed through floating point.
    served.size_bytes = 18446744073709551615ull;
    served.state = "loaded";
    served.inference = true;
    served.retry_at = 1700000000;
    // Only the two names are set. In the output alias, port, progress and inference become null,
    // while context, size_bytes, state and retry_at disappear.
    ModelView plain;
    plain.pipeline_id = "pl-2";
    plain.model_name = "whisper.bin";
    s.models = {served, plain};
    s.transport_connected = true;
    s.hostname = "lab-host";
    s.serve_port = 9100;
    s.lan_api = "http://192.168.1.20:9100/v1";
    s.gpus = std::vector<GpuView>{{"0", "RTX", 18446744073709551615ull, 1}};
    routing::RoutingStatusReport report;
    report.policy_id = "p";
    report.revision = "3";
    report.active_rule_id = "hot";
    // 91.5 has an exact binary form, so it prints and reads back unchanged.
    report.tripping = routing::TrippingSignal{"device.cpu_pct", json::Value(91.5)};
    report.last_placement = "cloud";
    // The destination is a plain JSON object and not a record, so its keys come out sorted:
    // `key_id` is written before `kind` although it is given after it.
    report.failing_destinations = {routing::FailingDestination{
        json::Object{{"kind", "key"}, {"key_id", "k1"}, {"model", "m"}, {"provider", "openai"}}, "hot", "outage",
        1700000000}};
    s.routing = report;
    s.health.verdict = status::Verdict::Errors;
    s.health.conditions = {"the llm engine isn't running"};
    s.health.recent = {status::Problem{1700000000, status::Severity::Error, "boom", 3}};
    return s;
}

TEST(StatusSnapshotRead, MinimalObjectTakesEveryDefault) {
    qelt_test::EnvGuard env;
    // The minimal text has no serve_port, so a value left in the environment of the test run would
    // replace the 8100 expected below.
    env.unset("QELT_SERVE_PORT");
    auto read = parse_status_snapshot(kMinimal);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->version, "2.0.0");
    EXPECT_EQ(read->edition, "headless");
    EXPECT_EQ(read->phase, AgentPhase::Idle);
    EXPECT_TRUE(read->engines.empty());
    EXPECT_TRUE(read->models.empty());
    EXPECT_FALSE(read->transport_connected);
    EXPECT_EQ(read->serve_port, 8100);
    // Each operand is an optional tested for presence, so a single one that is set makes the whole
    // expression true and fails the check.
    EXPECT_FALSE(read->update_available || read->device || read->hostname || read->lan_api || read->gpus ||
                 read->routing);
    EXPECT_EQ(read->health, status::Health{});
}

TEST(StatusSnapshotRead, MissingServePortComesFromTheReadersEnvironment) {
    struct Case {
        std::optional<std::string> env;
        std::uint16_t port;
    };
    // An empty option stands for an unset variable. Blanks around the number are tolerated, so \"
    // 9000 \" gives 9000, while text that is not a port, and the empty string, fall back to 8100
    // without failing the parse.
    const Case cases[] = {{std::nullopt, 8100}, {"9000", 9000}, {" 9000 ", 9000}, {"not-a-port", 8100}, {"", 8100}};
    for (const auto& c : cases) {
        qelt_test::EnvGuard env;
        env.put("QELT_SERVE_PORT", c.env);
        auto read = parse_status_snapshot(kMinimal);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->serve_port, c.port) << c.env.value_or("<unset>");
    }
    qelt_test::EnvGuard env;
    env.set("QELT_SERVE_PORT", "9000");
    // The variable says 9000 and the text says 65535, so the result shows which of the two is
    // used.
    auto read = parse_status_snapshot(R"({"version":"2.0.0","phase":"idle","engines":[],"serve_port":65535})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->serve_port, 65535) << "a present port wins over the setting";
}

TEST(StatusSnapshotRead, AnInvalidServePortSettingWarnsOnceAndIsNoFailure) {
    qelt_test::EnvGuard env;
    env.set("QELT_SERVE_PORT", "80a");
    // The capture must exist before the parse, because the warning is logged while the reader
    // fills in the missing port.
    qelt_test::LogCapture logs;
    auto read = parse_status_snapshot(kMinimal);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->serve_port, 8100);
    // Exactly one record is required: zero would mean the bad setting was dropped silently, and
    // two that the setting was evaluated or reported twice.
    EXPECT_EQ(logs.with_message("invalid port override, using default").size(), 1u);
}

TEST(StatusSnapshotRead, MinimalWrittenBackHoldsEveryKeyButTheLeftOutOnes) {
    qelt_test::EnvGuard env;
    // The port is part of the text compared below, so the default of 8100 has to be in force.
    // Absent optionals split into two groups: update_available, device, hostname and routing are
    // written as null, while lan_api and gpus get no key.
    env.unset("QELT_SERVE_PORT");
    auto read = parse_status_snapshot(kMinimal);
    ASSERT_TRUE(read);
    EXPECT_EQ(qelt_core::status::write_status_snapshot(*read),
              "{\n"
              "  \"version\": \"2.0.0\",\n"
              "  \"edition\": \"headless\",\n"
              "  \"phase\": \"idle\",\n"
              "  \"engines\": [],\n"
              "  \"update_available\": null,\n"
              "  \"device\": null,\n"
              "  \"models\": [],\n"
              "  \"transport_connected\": false,\n"
              "  \"hostname\": null,\n"
              "  \"serve_port\": 8100,\n"
              "  \"routing\": null,\n"
              "  \"health\": {\n"
              "    \"verdict\": \"healthy\",\n"
              "    \"conditions\": [],\n"
              "    \"recent\": []\n"
              "  }\n"
              "}");
}

TEST(StatusSnapshotRead, FaultsNameTheKeyAndThePosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A type or range fault is placed at the last byte of the value: 65536 spans columns 61 to 65
    // and is reported at 65. A default covers an absent key but not a null one, as `edition` and
    // `serve_port` show. In the array form the length named is the index of the first element that
    // cannot be defaulted: with one element given, edition is filled in and phase, index 2, fails,
    // hence \"invalid length 2\". With four given, update_available at index 4 fails.
    const Case cases[] = {
        {R"({"version":"2.0.0","phase":"idle"})", "missing field `engines` at line 1 column 34"},
        {R"({"engines":[]})", "missing field `version` at line 1 column 14"},
        {R"({"version":"1","version":"2","phase":"idle","engines":[]})",
         "duplicate field `version` at line 1 column 24"},
        {R"({"version":"2.0.0","edition":null,"phase":"idle","engines":[]})",
         "invalid type: null, expected a string at line 1 column 33"},
        {R"({"version":"2.0.0","phase":"Serving","engines":[]})",
         "unknown variant `Serving`, expected one of `needs_setup`, `idle`, `deploying`, `serving` at line 1 "
         "column 36"},
        {R"({"version":"2.0.0","phase":"starting","engines":[]})",
         "unknown variant `starting`, expected one of `needs_setup`, `idle`, `deploying`, `serving` at line 1 "
         "column 37"},
        {R"({"version":"2.0.0","phase":null,"engines":[]})", "expected value at line 1 column 28"},
        {R"({"version":"2.0.0","phase":{},"engines":[]})", "expected value at line 1 column 29"},
        {R"({"version":"2.0.0","phase":{"serving":1},"engines":[]})",
         "invalid type: integer `1`, expected unit at line 1 column 39"},
        // A syntax error counts its offending byte as read: here the comma before the second member.
        {R"({"version":"2.0.0","phase":{"serving":null,"idle":null},"engines":[]})",
         "expected value at line 1 column 43"},
        {R"({"version":"2.0.0","phase":{"serving":null)", "EOF while parsing an object at line 1 column 42"},
        {R"({"version":"2.0.0","phase":"idle","engines":null})",
         "invalid type: null, expected a sequence at line 1 column 48"},
        {R"({"version":"2.0.0","phase":"idle","engines":[],"models":null})",
         "invalid type: null, expected a sequence at line 1 column 60"},
        {R"({"version":"2.0.0","phase":"idle","engines":[],"transport_connected":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 74"},
        {R"({"version":"2.0.0","phase":"idle","engines":[],"serve_port":null})",
         "invalid type: null, expected u16 at line 1 column 64"},
        {R"({"version":"2.0.0","phase":"idle","engines":[],"serve_port":8100.0})",
         "invalid type: floating point `8100.0`, expected u16 at line 1 column 66"},
        {R"({"version":"2.0.0","phase":"idle","engines":[],"serve_port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 65"},
        {R"({"version":"2.0.0","phase":"idle","engines":[],"device":{"name":"x"}})",
         "missing field `device_id` at line 1 column 68"},
        {R"({"version":"2.0.0","phase":"idle","engines":[],"extra":[1,{"a":]}]})",
         "expected value at line 1 column 64"},
        {R"(["2.0.0"])", "invalid length 2, expected struct StatusSnapshot with 14 elements at line 1 column 9"},
        {R"(["2.0.0","headless","idle",[]])",
         "invalid length 4, expected struct StatusSnapshot with 14 elements at line 1 column 30"},
        {R"("2.0.0")", "invalid type: string \"2.0.0\", expected struct StatusSnapshot at line 1 column 7"},
        {std::string(kMinimal) + " {}", "trailing characters at line 1 column 49"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(StatusSnapshotRead, AcceptsTheLenientForms) {
    // The last text gives all 14 positions, with null for lan_api, gpus and routing. The second
    // stops after the fifth, the shortest array that is accepted, since four elements are refused
    // in the fault table.
    const std::string texts[] = {
        // The phase as a one-key object, an unknown key with a nested value, trailing blanks.
        R"({"version":"2.0.0","phase":{"serving":null},"engines":[],"extra":[1,{"a":[true]}]})" "  \n",
        // The array form needs update_available's position; the rest take their defaults.
        R"(["2.0.0","headless","serving",[],null])",
        R"(["2.0.0","headless","serving",[],null,null,[],false,null,8100,null,null,null,{"verdict":"healthy"}])",
    };
    // The texts differ in form but agree on phase and edition, so one pair of checks serves them
    // all.
    for (const auto& text : texts) {
        auto read = parse_status_snapshot(text);
        ASSERT_TRUE(read) << text << ": " << read.error().text();
        EXPECT_EQ(read->phase, AgentPhase::Serving);
        EXPECT_EQ(read->edition, "headless");
    }
}

TEST(StatusSnapshotRead, BytesThatAreNotUtf8AreRefused) {
    std::string text = R"({"version":"2.0.0","phase":"idle","engines":[],"hostname":"a)";
    // The bad byte is appended separately because escapes are not processed inside a raw string
    // literal. It lands at column 61, and the error names column 62, the closing quote.
    text += '\xff';
    text += R"("})";
    EXPECT_EQ(read_error(text), "invalid unicode code point at line 1 column 62");
}

TEST(StatusSnapshotRead, NestingStopsAtTheRecursionLimit) {
    // The snapshot, its routing report and the tripping signal are three levels; the signal's
    // value adds the rest, so 124 arrays make 127 levels and 125 make 128.
    auto snapshot_with_depth = [](int arrays) {
        // The three closing braces end the signal, the report and the snapshot, so the text is
        // well formed at either depth and only the nesting can cause a refusal.
        return R"({"version":"2.0.0","phase":"idle","engines":[],"routing":{"policy_id":"p","revision":"1",)"
               R"("override_active":false,"tripping":{"signal":"s","value":)" +
               std::string(arrays, '[') + std::string(arrays, ']') + "}}}";
    };
    auto fine = parse_status_snapshot(snapshot_with_depth(124));
    ASSERT_TRUE(fine) << fine.error().text();
    auto too_deep = parse_status_snapshot(snapshot_with_depth(125));
    ASSERT_FALSE(too_deep);
    // Only the message is compared here, which leaves the reported position open.
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

TEST(StatusSnapshotWrite, FullSnapshotRoundTripsInBothLayouts) {
    // Writing, reading and comparing is done for each layout on its own, so a field lost by either
    // one is caught by the equality check.
    const StatusSnapshot s = full_snapshot();
    std::string compact;
    qelt_core::status::write_status_snapshot_compact(s, compact);
    EXPECT_EQ(compact.find('\n'), std::string::npos) << "a compact snapshot is one line";
    EXPECT_EQ(compact, qelt_core::status::status_snapshot_to_json_string(s));
    auto from_compact = parse_status_snapshot(compact);
    ASSERT_TRUE(from_compact) << from_compact.error().text();
    EXPECT_EQ(*from_compact, s);

    const std::string indented = qelt_core::status::write_status_snapshot(s);
    auto from_indented = parse_status_snapshot(indented);
    ASSERT_TRUE(from_indented) << from_indented.error().text();
    EXPECT_EQ(*from_indented, s);

    // The variant that fills a string passed by the caller must give the same text as the one that
    // returns it; the same is checked for the compact pair above.
    std::string pretty;
    qelt_core::status::write_status_snapshot_pretty(s, pretty);
    EXPECT_EQ(pretty, indented);
    std::string squeezed;
    bool in_string = false;
    // Removes layout from the indented text but keeps blanks inside strings, as in \"the llm
    // engine isn't running\". What is left must equal the compact text byte for byte, which also
    // proves that both layouts use the same key order.
    for (std::size_t i = 0; i < indented.size(); ++i) {
        char c = indented[i];
        // A quote after a backslash belongs to the string, so the ones around `one` in the device
        // name do not toggle the flag. Looking back one byte is enough as long as no string in the
        // fixture ends in a backslash.
        if (c == '"' && (i == 0 || indented[i - 1] != '\\')) in_string = !in_string;
        if (!in_string && (c == ' ' || c == '\n')) continue;
        squeezed += c;
    }
    EXPECT_EQ(squeezed, compact) << "the two layouts differ only in whitespace";
}

TEST(StatusSnapshotWrite, CompactFormOfTheFullSnapshot) {
    const std::string compact = qelt_core::status::status_snapshot_to_json_string(full_snapshot());
    // Record keys follow field order, while the contexts map and the routing destination are
    // sorted. The `stt` engine has no `contexts` key, and override_active is written as false
    // although the fixture never sets it.
    EXPECT_EQ(compact,
              R"({"version":"2.0.0","edition":"desktop","phase":"serving",)"
              R"("engines":[{"kind":"llm","running":true,"models":["qwen","llama"],"contexts":{"llama":4096,"qwen":8192}},)"
              R"({"kind":"stt","running":false,"models":[]}],)"
              R"("update_available":"2.1.0","device":{"device_id":"dev-1","name":"Lab \"one\"\n"},)"
              R"("models":[{"pipeline_id":"pl-1","model_name":"qwen.gguf","alias":"qwen","installed":true,"serving":true,)"
              R"("port":65535,"progress":{"stage":"downloading","pct":255,"bytes_per_sec":300000,"eta_secs":15},)"
              R"("context":8192,"size_bytes":18446744073709551615,"state":"loaded","inference":true,"retry_at":1700000000},)"
              R"({"pipeline_id":"pl-2","model_name":"whisper.bin","alias":null,"installed":false,"serving":false,)"
              R"("port":null,"progress":null,"inference":null}],)"
              R"("transport_connected":true,"hostname":"lab-host","serve_port":9100,)"
              R"("lan_api":"http://192.168.1.20:9100/v1","gpus":[{"device":"0","name":"RTX",)"
              R"("total_bytes":18446744073709551615,"free_bytes":1}],)"
              R"("routing":{"policy_id":"p","revision":"3","override_active":false,"active_rule_id":"hot",)"
              R"("tripping":{"signal":"device.cpu_pct","value":91.5},"last_placement":"cloud",)"
              R"("failing_destinations":[{"destination":{"key_id":"k1","kind":"key","model":"m","provider":"openai"},)"
              R"("rule_id":"hot","failure_class":"outage","since":1700000000}]},)"
              R"("health":{"verdict":"errors","conditions":["the llm engine isn't running"],)"
              R"("recent":[{"at":1700000000,"severity":"error","message":"boom","count":3}]}})");
}

TEST(StatusSnapshotWrite, LeftOutKeysAndEmptyGpuList) {
    StatusSnapshot s;
    s.version = "2.0.0";
    // An optional that holds an empty list differs from one that holds nothing: the first is
    // written as [], the second leaves the key out.
    s.gpus = std::vector<GpuView>{};
    const std::string compact = qelt_core::status::status_snapshot_to_json_string(s);
    EXPECT_NE(compact.find(R"("gpus":[])"), std::string::npos);
    EXPECT_EQ(compact.find("lan_api"), std::string::npos);
    s.gpus.reset();
    EXPECT_EQ(qelt_core::status::status_snapshot_to_json_string(s).find("gpus"), std::string::npos);
}

TEST(StatusSnapshotWrite, ValueFormOrdersKeysAlphabetically) {
    const json::Value value = qelt_core::status::status_snapshot_to_value(full_snapshot());
    const std::string printed = json::to_compact_json(value);
    // rfind with position 0 can match only at the start, so this is a prefix test: `device` must
    // be the first key, where the direct writer begins with `version`.
    EXPECT_EQ(printed.rfind(R"({"device":{"device_id":"dev-1",)", 0), 0u) << printed;
    EXPECT_LT(printed.find(R"("edition")"), printed.find(R"("engines")"));
    EXPECT_NE(printed.find(R"({"contexts":{"llama":4096,"qwen":8192},"kind":"llm")"), std::string::npos);
    EXPECT_NE(printed.find(R"("health":{"conditions":)"), std::string::npos);
    // The value form keeps the API address as a plain string of 27 characters.
    EXPECT_EQ(value.find("lan_api")->as_string()->size(), 27u);

    StatusSnapshot bare;
    bare.version = "2.0.0";
    const json::Value bare_value = qelt_core::status::status_snapshot_to_value(bare);
    // Asserted first because the next line dereferences the pointer. find returns null for a key
    // that is not there, which is how the missing `gpus` is checked at the end.
    ASSERT_NE(bare_value.find("device"), nullptr);
    EXPECT_TRUE(bare_value.find("device")->is_null()) << "device is never left out";
    EXPECT_EQ(bare_value.find("gpus"), nullptr);
}

TEST(StatusSnapshotDebug, NamesRecordsAndPhases) {
    StatusSnapshot s;
    s.version = "2.0.0";
    s.phase = AgentPhase::NeedsSetup;
    const std::string debug = qelt_core::status::format_status_snapshot_debug(s);
    // A prefix test that stops after the phase, so fields later in the record are checked by
    // separate searches. The phase prints as NeedsSetup here, not as the `needs_setup` used in
    // JSON.
    EXPECT_EQ(debug.rfind("StatusSnapshot { version: \"2.0.0\", edition: \"headless\", phase: NeedsSetup, ", 0), 0u)
        << debug;
    EXPECT_NE(debug.find("health: Health { verdict: Healthy, conditions: [], recent: [] }"), std::string::npos);
    EXPECT_NE(debug.find("update_available: None"), std::string::npos);
    s.device = DeviceView{"d", std::nullopt};
    // Optionals print as Some(...) or None, and this nests one in the other: a device that is
    // present but has no name.
    EXPECT_NE(qelt_core::status::format_status_snapshot_debug(s).find(
                  "device: Some(DeviceView { device_id: \"d\", name: None })"),
              std::string::npos);
    const std::pair<AgentPhase, std::string_view> names[] = {{AgentPhase::NeedsSetup, "NeedsSetup"},
                                                             {AgentPhase::Idle, "Idle"},
                                                             {AgentPhase::Deploying, "Deploying"},
                                                             {AgentPhase::Serving, "Serving"}};
    for (const auto& [phase, name] : names) EXPECT_EQ(qelt_core::status::display_name(phase), name);
}

TEST(StatusSnapshotMisc, CrashMarkerText) {
    EXPECT_EQ(qelt_core::status::test_crash_marker_text(), "test-crash marker");
}

}  // namespace
