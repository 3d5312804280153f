/*
 * Checks the fold, the step that applies one decoded control command to the desired state and
 * returns a reply, an action for the caller to carry out and status updates to send. Two tables
 * drive most of it: one of accepted commands with their outcome, one of refusals that must leave
 * the state untouched. Both start every row from the same five pipelines. The last tests cover
 * `fold_and_save`, which adds the write to disk and replaces the held state only once that write
 * has worked, and which tells a refusal from a failed save.
 */
#include "commands/fold.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "desired/store.hpp"
#include "json/json.hpp"
#include "support/archive_builder.hpp"
#include "support/env_guard.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qelt_core::desired;
using namespace qelt_core::routing;
using namespace qelt_core::commands;
using qelt_core::ErrorKind;
using qelt_core::commands::ControlCommand;
using qelt_core::transport::ModelStatusMessage;

// The texts here must decode, since the tests are about the fold and not the decoder. A command
// that fails to decode is recorded as a failure and replaced by a default one, so the error shows
// up with its text.
ControlCommand decode(std::string_view text) {
    auto value = qelt_core::json::parse_json(text);
    EXPECT_TRUE(value) << text;
    auto decoded = qelt_core::commands::control_command_decode(*value);
    EXPECT_TRUE(decoded.command) << text << ": " << decoded.command.error().text();
    return decoded.command ? *decoded.command : ControlCommand{};
}

// The two flags are independent: `installed` says that the model file is there, `active` that the
// model is wanted running. START_MODEL can leave an entry active but not installed.
PipelineEntry entry(Pipeline p, bool installed, bool active = false) { return PipelineEntry{std::move(p), installed, active}; }

// llm-a served as "alpha"; llm-b installed, not served; stt served as "whisper"; cls an
// installed classifier; new a language model still downloading.
DesiredState base_state() {
    // The order of the entries is part of what is tested: STATUS reports them in this order, and
    // the redeploy row expects llm-a to stay at index 0.
    DesiredState s;
    // The alias "alpha" is the one the conflict rows run into, and the single origin is what
    // START_SERVING must not lose.
    s.pipelines.push_back(entry(LanguageModel{"llm-a", "a.gguf", {}, Serving{"alpha", {"https://o.example"}}}, true, true));
    s.pipelines.push_back(entry(LanguageModel{"llm-b", "b.gguf", {}, std::nullopt}, true));
    s.pipelines.push_back(entry(AudioTranscriber{"stt", "w.bin", {}, SttServing{"whisper", {}, std::nullopt}}, true, true));
    // A classifier has no serving section, and this one is not active. STATUS still reports it as
    // serving, with a serving pid but no port, and an uninstall without `force_stop` is refused
    // because of it.
    s.pipelines.push_back(entry(ImageClassifier{"cls", "c.tflite"}, true));
    s.pipelines.push_back(entry(LanguageModel{"new", "n.gguf", {}, std::nullopt}, false));
    return s;
}

// Returns a reference into the state that was passed in, so that state must outlive its use. When
// the id is missing, the failure is recorded and a static empty entry is returned, which stays
// valid after the call.
const PipelineEntry& at(const DesiredState& s, std::string_view id) {
    const PipelineEntry* e = find_pipeline(s, id);
    EXPECT_NE(e, nullptr) << id;
    static const PipelineEntry none{};
    return e ? *e : none;
}

// Rows name only the message fields that the command reports; the others keep their defaults and
// are compared as such. START_MODEL, for instance, names `running` and `pid` and says nothing
// about serving.
ModelStatusUpdate update(std::string id, ModelStatusMessage m) { return ModelStatusUpdate{std::move(id), m}; }

struct Accepted {
    std::string command;
    // DEPLOY_MODEL expects an empty reply, as its outcome is not known until the download it
    // starts has ended.
    std::string reply;
    FoldAction action;
    // Compared as a whole vector, so the order and the number of updates count as well as their
    // contents.
    std::vector<ModelStatusUpdate> effects;
    // Receives the state from before and after the fold. A row with nullptr checks only the reply,
    // action and effects.
    std::function<void(const DesiredState& before, const DesiredState& after)> check;
};

class FoldTest : public ::testing::Test {
protected:
    // The two ports differ on purpose in the expected updates: a served language model reports
    // 9100, a served transcriber 9003, so taking the wrong one shows.
    void SetUp() override { env.set("QELT_SERVE_PORT", "9100").set("QELT_STT_BACKEND_PORT", "9003"); }
    qelt_test::EnvGuard env;
};

// CANCEL_DEPLOY always gives the same reply and a CancelDownload action in these rows, but the
// state changes only for "new", which is not installed yet. The installed llm-b stays, and the
// unknown "ghost" is no error, so a cancel that arrives late or twice does no harm to the state.
TEST_F(FoldTest, AcceptedCommandsGiveTheirReplyEffectsActionAndChange) {
    // The alias "gamma" is not in the base state, so this deploy meets no conflict.
    const std::string llm_c_config =
        R"({"kind":"language_model","pipeline_id":"llm-c","model_name":"c.gguf","serving":{"alias":"gamma"}})";
    // An uninstall of a pipeline that the state does not know is accepted when the command itself
    // names the file. The extension is added only where it is not there yet: "old.gguf" with
    // ".gguf" stays "old.gguf", "old" with ".gguf" becomes "old.gguf", and "old" with an empty
    // extension stays "old". For a known pipeline the file name comes from its entry, as with
    // "b.gguf" for llm-b.
    const std::vector<Accepted> table = {
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"llm-c","model_name":"c.gguf","config":)" + llm_c_config + "}",
         "", action::StartDownload{"llm-c"}, {},
         [](const DesiredState& b, const DesiredState& a) {
             // A new pipeline goes to the end, so five entries become six. A fatal check inside
             // the lambda leaves only the lambda, which is enough to guard the `back()` calls
             // below.
             ASSERT_EQ(a.pipelines.size(), b.pipelines.size() + 1);
             EXPECT_EQ(a.pipelines.back().pipeline.pipeline_id(), "llm-c");
             EXPECT_FALSE(a.pipelines.back().installed);
         }},
        // Redeploying keeps the place, resets the flags, and does not conflict with itself.
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"llm-a","model_name":"a2.gguf","config":{"kind":"language_model","pipeline_id":"llm-a","model_name":"a2.gguf","serving":{"alias":"alpha"}}})",
         "", action::StartDownload{"llm-a"}, {},
         [](const DesiredState& b, const DesiredState& a) {
             // The same count together with the new name at index 0 shows that the entry was
             // replaced in place, not removed and appended.
             ASSERT_EQ(a.pipelines.size(), b.pipelines.size());
             EXPECT_EQ(a.pipelines[0].pipeline.model_name(), "a2.gguf");
             EXPECT_FALSE(a.pipelines[0].installed);
             EXPECT_FALSE(a.pipelines[0].active);
         }},
        // A transcriber may share a language model's alias.
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"stt2","model_name":"w2.bin","config":{"kind":"audio_transcriber","pipeline_id":"stt2","model_name":"w2.bin","serving":{"alias":"alpha"}}})",
         "", action::StartDownload{"stt2"}, {}, nullptr},
        {R"({"type":"CANCEL_DEPLOY","pipeline_id":"new"})", "deploy cancelled", action::CancelDownload{"new"}, {},
         [](const DesiredState&, const DesiredState& a) { EXPECT_EQ(find_pipeline(a, "new"), nullptr); }},
        {R"({"type":"CANCEL_DEPLOY","pipeline_id":"llm-b"})", "deploy cancelled", action::CancelDownload{"llm-b"}, {},
         [](const DesiredState& b, const DesiredState& a) { EXPECT_EQ(a, b); }},
        {R"({"type":"CANCEL_DEPLOY","pipeline_id":"ghost"})", "deploy cancelled", action::CancelDownload{"ghost"}, {},
         [](const DesiredState& b, const DesiredState& a) { EXPECT_EQ(a, b); }},
        // START_MODEL of a pipeline that is not installed still sets active.
        {R"({"type":"START_MODEL","pipeline_id":"new","config":{"kind":"language_model","pipeline_id":"new","model_name":"n.gguf","engine":{"n_ctx":2048}}})",
         "model started", action::Apply{}, {update("new", {.running = true, .pid = 1})},
         [](const DesiredState&, const DesiredState& a) {
             EXPECT_TRUE(at(a, "new").active);
             EXPECT_FALSE(at(a, "new").installed);
             // The command's config replaces the stored one, so the context size of 2048 must have
             // arrived along with the flag.
             EXPECT_EQ(std::get<LanguageModel>(at(a, "new").pipeline).engine.n_ctx, 2048u);
         }},
        {R"({"type":"START_MODEL_INFERENCE","pipeline_id":"cls"})", "inference started", action::Apply{},
         {update("cls", {.running = true, .pid = 1})},
         [](const DesiredState&, const DesiredState& a) { EXPECT_TRUE(at(a, "cls").active); }},
        {R"({"type":"STOP_MODEL_INFERENCE","pipeline_id":"llm-a"})", "inference stopped", action::Apply{},
         {update("llm-a", {.running = false})},
         [](const DesiredState&, const DesiredState& a) { EXPECT_FALSE(at(a, "llm-a").active); }},
        {R"({"type":"START_SERVING","pipeline_id":"llm-b","model_display_name":"bee"})", "serving started",
         action::Apply{}, {update("llm-b", {.serving = true, .pid = 1, .serving_pid = 1, .serving_port = 9100})},
         [](const DesiredState&, const DesiredState& a) {
             // llm-b had no serving section. START_SERVING creates one, takes the alias from
             // `model_display_name` and leaves the origins empty.
             const auto& m = std::get<LanguageModel>(at(a, "llm-b").pipeline);
             ASSERT_TRUE(m.serving);
             EXPECT_EQ(m.serving->alias, "bee");
             EXPECT_TRUE(m.serving->origins.empty());
         }},
        // An existing section keeps its origins; the pipeline never conflicts with itself.
        {R"({"type":"START_SERVING","pipeline_id":"llm-a","model_display_name":"alpha"})", "serving started",
         action::Apply{}, {update("llm-a", {.serving = true, .pid = 1, .serving_pid = 1, .serving_port = 9100})},
         [](const DesiredState&, const DesiredState& a) {
             EXPECT_EQ(std::get<LanguageModel>(at(a, "llm-a").pipeline).serving->origins.size(), 1u);
         }},
        {R"({"type":"START_SERVING","pipeline_id":"stt"})", "serving started", action::Apply{},
         {update("stt", {.serving = true, .pid = 1, .serving_pid = 1, .serving_port = 9003})},
         [](const DesiredState&, const DesiredState& a) {
             // The command gave no display name, so the default alias overwrites "whisper"; an
             // omitted name does not mean that the old alias is kept.
             EXPECT_EQ(std::get<AudioTranscriber>(at(a, "stt").pipeline).serving->alias, "quorvane-model");
         }},
        {R"({"type":"START_SERVING","pipeline_id":"cls","model_display_name":"cam"})", "serving started",
         action::Apply{}, {update("cls", {.serving = true, .pid = 1, .serving_pid = 1})},
         [](const DesiredState& b, const DesiredState& a) { EXPECT_EQ(a, b); }},
        {R"({"type":"STOP_SERVING","pipeline_id":"llm-b"})", "serving stopped", action::Apply{},
         {update("llm-b", {.serving = false})}, [](const DesiredState& b, const DesiredState& a) { EXPECT_EQ(a, b); }},
        {R"({"type":"STOP_SERVING","pipeline_id":"stt"})", "serving stopped", action::Apply{},
         {update("stt", {.serving = false})},
         [](const DesiredState&, const DesiredState& a) {
             // Stopping removes the whole section, alias included. For llm-b in the row before
             // there was nothing to remove, and the command still succeeds with the same kind of
             // update.
             EXPECT_FALSE(std::get<AudioTranscriber>(at(a, "stt").pipeline).serving);
         }},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"llm-a","force_stop":true})", "model uninstalled",
         action::Uninstall{"llm-a", "a.gguf"}, {update("llm-a", {.installed = false, .running = false, .serving = false})},
         [](const DesiredState& b, const DesiredState& a) {
             // llm-a is being served, so only `force_stop` lets this through. The entry is gone
             // from the state afterwards, which is why the action has to carry the file name
             // "a.gguf" itself.
             EXPECT_EQ(a.pipelines.size(), b.pipelines.size() - 1);
             EXPECT_EQ(find_pipeline(a, "llm-a"), nullptr);
         }},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"llm-b"})", "model uninstalled", action::Uninstall{"llm-b", "b.gguf"},
         {update("llm-b", {.installed = false, .running = false, .serving = false})}, nullptr},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"gone","filename_on_server":"old.gguf","file_extension":".gguf"})",
         "model uninstalled", action::Uninstall{"gone", "old.gguf"},
         {update("gone", {.installed = false, .running = false, .serving = false})},
         [](const DesiredState& b, const DesiredState& a) { EXPECT_EQ(a, b); }},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"gone","filename_on_server":"old","file_extension":".gguf"})",
         "model uninstalled", action::Uninstall{"gone", "old.gguf"},
         {update("gone", {.installed = false, .running = false, .serving = false})}, nullptr},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"gone","filename_on_server":"old","file_extension":""})",
         "model uninstalled", action::Uninstall{"gone", "old"},
         {update("gone", {.installed = false, .running = false, .serving = false})}, nullptr},
        {R"({"type":"UPDATE_PIPELINE","pipeline_id":"llm-a","config":{"kind":"language_model","pipeline_id":"llm-a","model_name":"a.gguf","engine":{"n_gpu_layers":10}}})",
         "pipeline updated", action::Apply{}, {},
         [](const DesiredState&, const DesiredState& a) {
             // An update swaps the configuration but keeps both flags, unlike a redeploy, which
             // clears them.
             EXPECT_TRUE(at(a, "llm-a").installed);
             EXPECT_TRUE(at(a, "llm-a").active);
             const auto& m = std::get<LanguageModel>(at(a, "llm-a").pipeline);
             EXPECT_EQ(m.engine.n_gpu_layers, 10u);
             // The new config has no serving section, so the old one is dropped: the update
             // replaces the configuration as a whole and does not merge it.
             EXPECT_FALSE(m.serving);
         }},
        {R"({"type":"STATUS"})", "status reported", action::None{},
         {update("llm-a", {true, true, true, 1, 1, std::uint16_t{9100}}),
          update("llm-b", {true, false, false, std::nullopt, std::nullopt, std::nullopt}),
          update("stt", {true, true, true, 1, 1, std::uint16_t{9003}}),
          update("cls", {true, false, true, std::nullopt, 1, std::nullopt}),
          update("new", {false, false, false, std::nullopt, std::nullopt, std::nullopt})},
         [](const DesiredState& b, const DesiredState& a) { EXPECT_EQ(a, b); }},
    };

    for (const Accepted& row : table) {
        SCOPED_TRACE(row.command);
        // Each row gets a fresh state, so rows can be added or reordered without affecting one
        // another.
        DesiredState state = base_state();
        const DesiredState before = state;
        auto out = fold_command(state, decode(row.command));
        // A fatal failure here ends the whole test, so the rows after it are not run; the trace
        // above names the command at fault.
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(out->reply, row.reply);
        EXPECT_EQ(out->action, row.action);
        EXPECT_EQ(out->effects, row.effects);
        // Only UPDATE_AGENT_CONFIG hands a configuration back, and no row of this table sends one.
        EXPECT_FALSE(out->agent_config);
        // Calling an empty std::function would throw, so rows without a check are skipped.
        if (row.check) row.check(before, state);
    }
}

TEST_F(FoldTest, RefusalsNameTheFaultAndChangeNothing) {
    // An expected text that ends with ": " is compared as a prefix, any other in full. Several
    // rows fix which rule applies: "new" may be started but not served, because serving needs an
    // installed model, and an unknown pipeline can be uninstalled only if the command names a
    // file. For that file the extension is joined before the check, so the refusal shows
    // "../../session.json". The interval must be a whole number of JSON number type: 1.5, -1 and
    // "10" are all refused.
    const std::vector<std::pair<std::string, std::string>> table = {
        // The name is checked before the ids are compared.
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"m","config":{"kind":"language_model","pipeline_id":"y","model_name":"a/b.gguf"}})",
         "invalid command: unsafe model_name: a/b.gguf"},
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"m.gguf","config":{"kind":"language_model","pipeline_id":"y","model_name":"m.gguf"}})",
         "invalid command: config pipeline_id != pipeline_id"},
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"m.gguf","config":{"kind":"language_model","pipeline_id":"x","model_name":"o.gguf"}})",
         "invalid command: config model_name != model_name"},
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"m.gguf","config":{"kind":"language_model","pipeline_id":"x","model_name":"m.gguf","serving":{"alias":"alpha"}}})",
         "invalid command: serving alias 'alpha' is already served by language-model pipeline llm-a"},
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"..","config":{"kind":"image_classifier","pipeline_id":"x","model_name":".."}})",
         "invalid command: unsafe model_name: .."},
        // Names an engine's command line or configuration cannot carry are refused before any
        // download starts.
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"m$HOME.gguf","config":{"kind":"language_model","pipeline_id":"x","model_name":"m$HOME.gguf","serving":{"alias":"m"}}})",
         "invalid command: model_name \"m$HOME.gguf\" holds a character the engine's command line cannot carry"},
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"m\".gguf","config":{"kind":"language_model","pipeline_id":"x","model_name":"m\".gguf"}})",
         "invalid command: model_name \"m\\\".gguf\" holds a character the engine's command line cannot carry"},
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"m\n.bin","config":{"kind":"audio_transcriber","pipeline_id":"x","model_name":"m\n.bin"}})",
         "invalid command: model_name \"m\\n.bin\" holds a character the engine's command line cannot carry"},
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"m`id`.gguf","config":{"kind":"language_model","pipeline_id":"x","model_name":"m`id`.gguf"}})",
         "invalid command: model_name \"m`id`.gguf\" holds a character the engine's command line cannot carry"},
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"x","model_name":"m.gguf","config":{"kind":"language_model","pipeline_id":"x","model_name":"m.gguf","serving":{"alias":"a\u001bb"}}})",
         "invalid command: serving alias \"a\\u{1b}b\" holds a control character"},
        {R"({"type":"START_MODEL","pipeline_id":"llm-b","config":{"kind":"language_model","pipeline_id":"llm-b","model_name":"b.gguf","serving":{"alias":"two\nlines"}}})",
         "invalid command: serving alias \"two\\nlines\" holds a control character"},
        {R"({"type":"START_MODEL","pipeline_id":"llm-b","config":{"kind":"language_model","pipeline_id":"llm-a","model_name":"b.gguf"}})",
         "invalid command: config pipeline_id != pipeline_id"},
        {R"({"type":"START_MODEL","pipeline_id":"llm-b","config":{"kind":"language_model","pipeline_id":"llm-b","model_name":"b\\x.gguf"}})",
         "invalid command: unsafe model_name: b\\x.gguf"},
        {R"({"type":"START_MODEL","pipeline_id":"llm-b","config":{"kind":"language_model","pipeline_id":"llm-b","model_name":"b.gguf","serving":{"alias":"alpha"}}})",
         "invalid command: serving alias 'alpha' is already served by language-model pipeline llm-a"},
        {R"({"type":"START_MODEL","pipeline_id":"ghost","config":{"kind":"language_model","pipeline_id":"ghost","model_name":"g.gguf"}})",
         "invalid command: unknown pipeline ghost"},
        {R"({"type":"UPDATE_PIPELINE","pipeline_id":"llm-b","config":{"kind":"language_model","pipeline_id":"llm-b","model_name":"other.gguf"}})",
         "invalid command: model_name cannot change on an existing pipeline; redeploy to change the model"},
        {R"({"type":"START_MODEL_INFERENCE","pipeline_id":"ghost"})", "invalid command: unknown pipeline ghost"},
        {R"({"type":"STOP_MODEL_INFERENCE","pipeline_id":"ghost"})", "invalid command: unknown pipeline ghost"},
        {R"({"type":"START_SERVING","pipeline_id":"llm-b","model_display_name":"alpha"})",
         "invalid command: serving alias 'alpha' is already served by language-model pipeline llm-a"},
        {R"({"type":"START_SERVING","pipeline_id":"ghost"})", "invalid command: unknown pipeline ghost"},
        {R"({"type":"START_SERVING","pipeline_id":"new","model_display_name":"n"})",
         "invalid command: pipeline new is not installed"},
        {R"({"type":"STOP_SERVING","pipeline_id":"cls"})",
         "invalid command: classifier pipelines are resident and cannot be unserved"},
        {R"({"type":"STOP_SERVING","pipeline_id":"ghost"})", "invalid command: unknown pipeline ghost"},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"llm-a"})",
         "invalid command: pipeline llm-a is serving; retry with force_stop"},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"cls","force_stop":false})",
         "invalid command: pipeline cls is serving; retry with force_stop"},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"ghost"})", "invalid command: unknown pipeline ghost"},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"ghost","filename_on_server":"../../session","file_extension":".json"})",
         "invalid command: unsafe model_name: ../../session.json"},
        {R"({"type":"UPDATE_AGENT"})", "UPDATE_AGENT is handled outside the fold"},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"routing":{"kind":"moon"}}})",
         "invalid command: invalid routing: "},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"routing_policy":{"id":3}}})",
         "invalid command: invalid routing_policy: "},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"peer_serving":{"enabled":true},"telemetry":{"interval_seconds":1.5}}})",
         "invalid command: telemetry.interval_seconds must be a non-negative integer"},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"telemetry":{"interval_seconds":-1}}})",
         "invalid command: telemetry.interval_seconds must be a non-negative integer"},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"telemetry":{"interval_seconds":"10"}}})",
         "invalid command: telemetry.interval_seconds must be a non-negative integer"},
    };
    for (const auto& [command, text] : table) {
        SCOPED_TRACE(command);
        DesiredState state = base_state();
        // An UPDATE_AGENT_CONFIG without `peer_serving` turns this flag off. Starting from true
        // makes it visible if a refused configuration, such as the one with routing kind "moon",
        // had already changed it.
        state.peer_serving_enabled = true;
        const DesiredState before = state;
        auto out = fold_command(state, decode(command));
        ASSERT_FALSE(out);
        // Reader texts after "invalid routing: " are the JSON engine's; only their start is fixed here.
        if (text.ends_with(": ")) {
            EXPECT_TRUE(out.error().text().starts_with(text)) << out.error().text();
        } else {
            EXPECT_EQ(out.error().text(), text);
        }
        // The closing quote is part of the search text, so UPDATE_AGENT_CONFIG does not match.
        // Only plain UPDATE_AGENT gives the Message kind, as that command is not invalid, just not
        // one for the fold.
        EXPECT_EQ(out.error().kind(), command.find("\"UPDATE_AGENT\"") != std::string::npos ? ErrorKind::Message
                                                                                          : ErrorKind::InvalidCommand);
        // Comparing the whole state catches a command that was applied in part before its fault
        // was found, such as peer serving set ahead of a bad interval.
        EXPECT_EQ(state, before);
    }
}

// Sends one command with all four sections and then smaller ones to the same state, so each step
// builds on what the step before it left behind.
TEST_F(FoldTest, AgentConfigurationChangesRoutingPolicyIntervalAndPeerServing) {
    DesiredState state = base_state();
    const std::string policy =
        R"({"policy_id":"pol","policy_source":"pinned","revision":"2","rules":[],"default":{"kind":"device"},"refs":{"key_ids":["k1"]}})";
    auto out = fold_command(state, decode(R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"routing":{"kind":"cloud","provider":"openai","model":"gpt"},"routing_policy":)" +
                                          policy + R"(,"telemetry":{"interval_seconds":0},"peer_serving":{"enabled":true}}})"));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->reply, "agent config updated");
    // A configuration change asks the caller for no action on a pipeline and sends no status
    // update; its results are the changed state and the returned configuration.
    EXPECT_EQ(out->action, FoldAction(action::None{}));
    EXPECT_TRUE(out->effects.empty());
    ASSERT_TRUE(out->agent_config);
    // The configuration is handed back with the sections the fold has already used still in it.
    EXPECT_TRUE(out->agent_config->find("routing_policy"));
    EXPECT_EQ(state.routing, Route(CloudRoute{"openai", "gpt"}));
    ASSERT_TRUE(state.routing_policy);
    EXPECT_EQ(state.routing_policy->refs.key_ids, std::vector<std::string>{"k1"});
    // Zero is a valid interval and is stored as such, not treated as unset.
    EXPECT_EQ(state.telemetry_interval_secs, 0u);
    EXPECT_TRUE(state.peer_serving_enabled);

    // Absent keys keep their values, except peer serving, which is always stored.
    ASSERT_TRUE(fold_command(state, decode(R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"telemetry":{"interval_seconds":null}}})")));
    EXPECT_EQ(state.routing, Route(CloudRoute{"openai", "gpt"}));
    EXPECT_TRUE(state.routing_policy);
    // A null interval counts as absent, so the stored 0 stays. For `routing_policy` null has a
    // different meaning, as the next command shows.
    EXPECT_EQ(state.telemetry_interval_secs, 0u);
    // The command had no `peer_serving` section, and that alone turned the flag from true to
    // false.
    EXPECT_FALSE(state.peer_serving_enabled);

    // A null policy removes the stored one; a configuration that is no object only turns peer serving off.
    state.peer_serving_enabled = true;
    ASSERT_TRUE(fold_command(state, decode(R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"routing_policy":null}})")));
    EXPECT_FALSE(state.routing_policy);
    // The command before this one turned the flag off again, so it is set once more to make the
    // next change visible.
    state.peer_serving_enabled = true;
    const DesiredState before = state;
    auto plain = fold_command(state, decode(R"({"type":"UPDATE_AGENT_CONFIG","agent_config":"hello"})"));
    ASSERT_TRUE(plain);
    // Even a bare string is accepted and handed back exactly as it was sent.
    EXPECT_EQ(*plain->agent_config, qelt_core::json::Value("hello"));
    // The expected state is the old one with a single field changed, so the comparison also proves
    // that routing, interval and pipelines were left alone.
    DesiredState expected = before;
    expected.peer_serving_enabled = false;
    EXPECT_EQ(state, expected);
}

TEST_F(FoldTest, PolicyThatFailsValidationIsRefused) {
    DesiredState state = base_state();
    // The rule is well formed but its `any` list holds a group with no conditions. It is meant to
    // pass the reader and fail in the validation that follows, which is why the error names rule r
    // and can be compared in full.
    const std::string rule =
        R"({"id":"r","name":"n","match":{"any":[{"all":[]}]},"hold_minutes":0,"to":{"kind":"device"},"exit":"leaves"})";
    auto out = fold_command(state, decode(R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"routing_policy":{"policy_id":"p","policy_source":"pinned","revision":"1","rules":[)" +
                                          rule + R"(],"default":{"kind":"device"}}}})"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "invalid command: invalid routing_policy: routing policy rule r has an empty condition group");
    // The base state has no policy, so one found here would have been stored before it was
    // validated.
    EXPECT_FALSE(state.routing_policy);
}

// No pipelines means no updates, but the command still succeeds and gets its usual reply.
TEST_F(FoldTest, StatusWithoutPipelinesReportsNothing) {
    DesiredState state;
    auto out = fold_command(state, decode(R"({"type":"STATUS"})"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->reply, "status reported");
    EXPECT_TRUE(out->effects.empty());
}

class FoldAndSaveTest : public FoldTest {
protected:
    qelt_test::SandboxHome home;
    // Members are initialised in the order they are declared, so `home` has to stay above this
    // line; otherwise its data root would be read before it exists.
    fs::path root = home.data_root();
};

TEST_F(FoldAndSaveTest, SavedFoldReplacesTheHeldState) {
    DesiredState held = base_state();
    auto out = fold_and_save(held, decode(R"({"type":"STOP_MODEL_INFERENCE","pipeline_id":"llm-a"})"), root);
    ASSERT_TRUE(out);
    // The held state must show the change without being loaded again.
    EXPECT_FALSE(at(held, "llm-a").active);
    // Reading the file back proves that the fold reached the disk and can be loaded. Only the
    // number of pipelines is compared.
    auto stored = desired_state_load(root);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pipelines.size(), held.pipelines.size());
}

TEST_F(FoldAndSaveTest, HeldStateStaysAsItWasWhenTheSaveFails) {
    DesiredState held = base_state();
    const DesiredState before = held;
    // A directory where the file must go makes the final rename fail.
    fs::create_directories(root / "state" / "desired.json" / "x");
    // llm-b is installed and not served, so the fold itself accepts this command and the failure
    // can only come from the save.
    auto out = fold_and_save(held, decode(R"({"type":"UNINSTALL_MODEL","pipeline_id":"llm-b"})"), root);
    ASSERT_FALSE(out);
    // NotSaved tells the caller that the command was valid but could not be stored, and the Io
    // kind names the cause.
    EXPECT_EQ(out.error().stage, FoldStage::NotSaved);
    EXPECT_EQ(out.error().error.kind(), ErrorKind::Io);
    // The uninstall must not show in memory when it is not on disk, or the two would disagree
    // after a restart.
    EXPECT_EQ(held, before);
}

TEST_F(FoldAndSaveTest, RefusalIsToldApartFromAFailedSave) {
    DesiredState held = base_state();
    auto out = fold_and_save(held, decode(R"({"type":"START_MODEL_INFERENCE","pipeline_id":"ghost"})"), root);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, FoldStage::Refused);
    // A refused command ends before anything is written, so the state file is not even created.
    EXPECT_FALSE(fs::exists(root / "state" / "desired.json"));
}

}  // namespace
