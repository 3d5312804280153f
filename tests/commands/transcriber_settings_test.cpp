/*
 * Sends audio transcriber commands through JSON parsing, command decoding and the fold, and checks
 * which engine settings the fold accepts. A refused command must give an error that names the
 * setting and must leave the desired state as it was. The first test deploys into an empty state,
 * the second reconfigures a transcriber that is already installed, and the last asks the language
 * table directly.
 */
#include "commands/transcriber_settings.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/command_decode.hpp"
#include "commands/fold.hpp"
#include "json/json.hpp"

// A transcriber's settings are refused when its command arrives, before the fold changes the
// desired state or asks for a download.
namespace {

using namespace qelt_core::commands;
using qelt_core::desired::DesiredState;

// Settings out of range still have to decode, since the refusal under test comes from the fold. A
// command that does not decode records a failure and yields a default ControlCommand, because
// ASSERT cannot be used in a function that returns a value.
ControlCommand decode(const std::string& text) {
    auto value = qelt_core::json::parse_json(text);
    EXPECT_TRUE(value) << text;
    auto decoded = control_command_decode(*value);
    EXPECT_TRUE(decoded.command) << text << ": " << decoded.command.error().text();
    return decoded.command ? *decoded.command : ControlCommand{};
}

// The engine text is pasted in unquoted, so it must itself be valid JSON. The pipeline id "t1" is
// the one that the later START_MODEL and UPDATE_PIPELINE commands refer to.
std::string deploy(const std::string& engine) {
    return R"({"type":"DEPLOY_MODEL","pipeline_id":"t1","model_name":"w.bin","config":{"kind":"audio_transcriber",)"
           R"("pipeline_id":"t1","model_name":"w.bin","engine":)" +
           engine + R"(,"serving":{"alias":"listen"}}})";
}

// hardware_concurrency may return 0 when the count is unknown. Taking at least 1 keeps the range
// from 1 to cores() from being empty.
std::uint32_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

TEST(TranscriberSettings, DeployRefusesWhatWhisperCannotRunAndNamesTheSetting) {
    const std::string language_refused =
        "is not a language whisper knows: give one of its codes (\"en\"), its name in lower case (\"english\") or \"auto\"";
    const std::string threads_refused = fmt::format("is outside 1 to {}, the cores of this machine", cores());
    struct Case {
        std::string engine;
        std::string refusal;  // empty: deployed
    };
    // Limits are tried on both sides: cores() and cores() + 1 threads, beam sizes 8 and 9, and 0
    // for each. The value 2147483648 would turn negative in a signed 32-bit integer, so that row
    // also shows that the number is compared and printed unsigned.
    const std::vector<Case> cases = {
        {"{}", ""},
        {R"({"language":"en","n_threads":1,"beam_size":1})", ""},
        {R"({"language":"auto"})", ""},
        {R"({"language":"english"})", ""},
        {R"({"language":"yue"})", ""},
        {R"({"language":"haitian creole"})", ""},
        {fmt::format(R"({{"n_threads":{}}})", cores()), ""},
        {R"({"beam_size":8})", ""},
        {R"({"language":"en-US"})", "invalid command: engine.language \"en-US\" " + language_refused},
        {R"({"language":"English"})", "invalid command: engine.language \"English\" " + language_refused},
        {R"({"language":""})", "invalid command: engine.language \"\" " + language_refused},
        {R"({"language":"EN"})", "invalid command: engine.language \"EN\" " + language_refused},
        {R"({"n_threads":0})", "invalid command: engine.n_threads 0 " + threads_refused},
        {fmt::format(R"({{"n_threads":{}}})", cores() + 1),
         fmt::format("invalid command: engine.n_threads {} ", cores() + 1) + threads_refused},
        {R"({"n_threads":4294967295})", "invalid command: engine.n_threads 4294967295 " + threads_refused},
        {R"({"beam_size":0})", "invalid command: engine.beam_size 0 is outside whisper's range of 1 to 8"},
        {R"({"beam_size":9})", "invalid command: engine.beam_size 9 is outside whisper's range of 1 to 8"},
        {R"({"beam_size":2147483648})",
         "invalid command: engine.beam_size 2147483648 is outside whisper's range of 1 to 8"},
        // The language is named first when several settings are wrong.
        {R"({"language":"xx","n_threads":0,"beam_size":0})", "invalid command: engine.language \"xx\" " + language_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        // Each row starts from an empty state, so one pipeline afterwards means that the deploy
        // was recorded, and none means that the refusal came before any change.
        DesiredState state;
        auto out = fold_command(state, decode(deploy(c.engine)));
        if (c.refusal.empty()) {
            ASSERT_TRUE(out) << out.error().text();
            EXPECT_TRUE(std::holds_alternative<action::StartDownload>(out->action));
            EXPECT_EQ(state.pipelines.size(), 1u);
            continue;
        }
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), c.refusal);
        EXPECT_TRUE(state.pipelines.empty());
    }
}

TEST(TranscriberSettings, LaterConfigurationsOfAnInstalledTranscriberAreCheckedAlike) {
    DesiredState state;
    ASSERT_TRUE(fold_command(state, decode(deploy("{}"))));
    // Folding the deploy only asks for a download, so the test marks the pipeline as installed
    // itself. The copy is taken after this, or the comparison below would fail on the flag alone.
    state.pipelines.at(0).installed = true;
    const DesiredState before = state;
    for (const char* type : {"START_MODEL", "UPDATE_PIPELINE"}) {
        SCOPED_TRACE(type);
        const std::string command = std::string(R"({"type":")") + type +
                                    R"(","pipeline_id":"t1","config":{"kind":"audio_transcriber","pipeline_id":"t1",)"
                                    R"("model_name":"w.bin","engine":{"n_threads":0}}})";
        auto out = fold_command(state, decode(command));
        ASSERT_FALSE(out);
        // The rest of the message holds the core count, which differs between machines, so only
        // the start is compared.
        EXPECT_TRUE(out.error().text().starts_with("invalid command: engine.n_threads 0 ")) << out.error().text();
        EXPECT_EQ(state, before);
    }
}

TEST(TranscriberSettings, EveryLanguageIsKnownByItsCodeAndItsName) {
    for (const auto& language : whisper_languages()) {
        EXPECT_TRUE(whisper_knows_language(language.code)) << language.code;
        EXPECT_TRUE(whisper_knows_language(language.name)) << language.name;
    }
    // Case matters for the automatic setting too: the deploy table above accepts "auto" in lower
    // case.
    EXPECT_FALSE(whisper_knows_language("Auto"));
}

}  // namespace
