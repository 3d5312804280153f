#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "commands/transcriber_settings.hpp"
#include "json/json.hpp"
#include "support/program_run.hpp"
#include "support/real_clients.hpp"
#include "real_agent.hpp"
#include "support/wait_until.hpp"

// The agent against the real llama-server and whisper-server: every flag of the command lines
// it writes is accepted, the gateway relays their plain and streamed replies, the usage it
// records is the engines' own, and a crashed engine serves again after the repair.
//
// Each test prints the times it measured ("figure: ..."), for the record of a run; none is
// asserted.
namespace {

using namespace std::chrono_literals;
using oracle_test::RealAgent;
namespace fs = std::filesystem;
namespace json = qelt_core::json;

#define SKIP_WITHOUT_ORACLES()                                                    \
    do {                                                                          \
        if (const std::string reason = oracle_test::skip_reason(); !reason.empty()) \
            GTEST_SKIP() << "real engines: " << reason;                           \
    } while (false)

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void figure(const std::string& what, double seconds) { std::printf("figure: %s %.2f s\n", what.c_str(), seconds); }

std::string text_of(const json::Value* value) {
    return value && value->as_string() ? value->as_string()->str() : std::string("<none>");
}

std::uint64_t count_of(const json::Value* value) { return value && value->as_u64() ? *value->as_u64() : 0; }

std::string deploy_llm(const std::string& pipeline, const std::string& file, const std::string& alias) {
    return R"("type":"DEPLOY_MODEL","pipeline_id":")" + pipeline + R"(","model_name":")" + file +
           R"(","config":{"kind":"language_model","pipeline_id":")" + pipeline + R"(","model_name":")" + file +
           R"(","serving":{"alias":")" + alias + R"("}})";
}

std::string deploy_stt(const std::string& pipeline, const std::string& engine) {
    return R"("type":"DEPLOY_MODEL","pipeline_id":")" + pipeline +
           R"(","model_name":"whisper.bin","config":{"kind":"audio_transcriber","pipeline_id":")" + pipeline +
           R"(","model_name":"whisper.bin","engine":)" + engine + R"(,"serving":{"alias":"listen"}})";
}

std::string chat(const std::string& model, int max_tokens, const std::string& extra = "") {
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":"Say something."}],"max_tokens":)" +
           std::to_string(max_tokens) + R"(,"temperature":0)" + extra + "}";
}

// The data events of a streamed reply, "[DONE]" left out.
std::vector<json::Value> stream_events(const std::string& body) {
    std::vector<json::Value> events;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
        auto event = json::parse_json(line.substr(6));
        EXPECT_TRUE(event) << line;
        if (event) events.push_back(std::move(*event));
    }
    return events;
}

bool carries_text(const json::Value& event) {
    const auto* choices = event.find("choices");
    if (!choices || !choices->as_array()) return false;
    for (const auto& choice : *choices->as_array()) {
        const auto* content = choice.pointer("/delta/content");
        if (content && content->as_string() && !content->as_string()->empty()) return true;
    }
    return false;
}

bool usage_records_reach(RealAgent& agent, std::size_t count) {
    return qelt_test::wait_until([&] { return agent.usage_records().size() >= count; }, 30s);
}

// How often the agent found a port it wanted taken. An engine restarted after a kill must find
// its port free; the gateway's own port, taken at start-up by another test's connection (it then
// tries again), is not what these tests are about, so they count only what a kill adds.
std::size_t port_clashes(const RealAgent& agent) {
    const std::string text = agent.output();
    constexpr std::string_view kClash = "is already in use by another process";
    std::size_t count = 0;
    for (auto at = text.find(kClash); at != std::string::npos; at = text.find(kClash, at + kClash.size())) ++count;
    return count;
}

bool answers_health(const std::string& base) {
    return qelt_test::wait_until([&] { return oracle_test::http("GET", base + "/health").status == 200; }, 60s);
}

TEST(RealEngines, ALanguageModelAnswersPlainAndStreamedCompletionsUnderItsNameWithExactUsage) {
    SKIP_WITHOUT_ORACLES();
    RealAgent agent;
    agent.serve_model("p1", oracle_test::tiny_llama_gguf());
    agent.start();
    const auto deployed_at = std::chrono::steady_clock::now();
    auto result = agent.command("d1", deploy_llm("p1", "tiny.gguf", "tiny"));
    ASSERT_TRUE(result) << agent.output();
    EXPECT_EQ(text_of(result->find("status")), "completed") << agent.output();
    EXPECT_EQ(text_of(result->find("output")), "model deployed");
    ASSERT_TRUE(agent.wait_serving("llm", "tiny")) << agent.output();

    const std::string completions = agent.gateway_url() + "/v1/chat/completions";
    const auto plain = oracle_test::http("POST", completions, chat("tiny", 4));
    figure("deploy to first answered completion", seconds_since(deployed_at));
    ASSERT_EQ(plain.status, 200) << plain.body << agent.output();
    auto reply = json::parse_json(plain.body);
    ASSERT_TRUE(reply) << plain.body;
    // The reply names the model as it is served, not the file the engine loaded.
    EXPECT_EQ(text_of(reply->find("model")), "tiny");
    const auto* usage = reply->find("usage");
    ASSERT_TRUE(usage) << plain.body;

    const auto streamed = oracle_test::http("POST", completions, chat("tiny", 6, R"(,"stream":true)"));
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    const auto events = stream_events(streamed.body);
    ASSERT_FALSE(events.empty()) << streamed.body;
    std::uint64_t text_events = 0;
    std::size_t named = 0;
    for (const auto& event : events) {
        if (text_of(event.find("model")) == "tiny") ++named;
        if (carries_text(event)) ++text_events;
    }
    EXPECT_EQ(named, events.size()) << streamed.body;
    // Engines open a stream with a role-only event and close it with a finish-only one.
    EXPECT_GT(events.size(), text_events);

    const auto counted = oracle_test::http(
        "POST", completions, chat("tiny", 6, R"(,"stream":true,"stream_options":{"include_usage":true})"));
    ASSERT_EQ(counted.status, 200) << counted.body;
    const auto counted_events = stream_events(counted.body);
    ASSERT_FALSE(counted_events.empty());
    const auto* stream_usage = counted_events.back().find("usage");
    ASSERT_TRUE(stream_usage) << counted.body;

    ASSERT_TRUE(usage_records_reach(agent, 3)) << agent.output();
    const auto records = agent.usage_records();
    EXPECT_EQ(text_of(records[0].find("token_source")), "usage");
    EXPECT_EQ(count_of(records[0].find("tokens_generated")), count_of(usage->find("completion_tokens")));
    EXPECT_EQ(count_of(records[0].find("tokens_prompt")), count_of(usage->find("prompt_tokens")));
    EXPECT_EQ(text_of(records[1].find("token_source")), "delta_count");
    EXPECT_EQ(count_of(records[1].find("tokens_generated")), text_events);
    EXPECT_EQ(text_of(records[2].find("token_source")), "usage");
    EXPECT_EQ(count_of(records[2].find("tokens_generated")), count_of(stream_usage->find("completion_tokens")));

    // The GPU probe ran the fetched llama-server's --list-devices, which on a CPU build lists none.
    EXPECT_NE(agent.output().find("no GPU found; sizing models by system memory"), std::string::npos) << agent.output();

    // A crashed llama-server is started again for the next request.
    const fs::path llama_server = agent.root() / "engines/llm/llama/llama-server";
    const auto servers = oracle_test::processes_of(llama_server);
    ASSERT_EQ(servers.size(), 1u);
    ::kill(servers[0], SIGKILL);
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(qelt_test::wait_until([&] { return oracle_test::processes_of(llama_server) != servers; }, 10s));
    const auto again = oracle_test::http("POST", completions, chat("tiny", 4));
    figure("llama-server killed to answered completion", seconds_since(killed_at));
    EXPECT_EQ(again.status, 200) << again.body << agent.output();

    // llama-swap killed with the servers it started (its process group): the agent's repair
    // starts it again, on a port its closed connections still linger on.
    const fs::path llama_swap = agent.root() / "engines/llm/llama-swap";
    const auto swaps = oracle_test::processes_of(llama_swap);
    ASSERT_EQ(swaps.size(), 1u);
    const auto port_clashes_before = port_clashes(agent);
    ::kill(-::getpgid(swaps[0]), SIGKILL);
    const auto swap_killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(qelt_test::wait_until(
        [&] {
            const auto now = oracle_test::processes_of(llama_swap);
            return !now.empty() && now != swaps;
        },
        60s))
        << agent.output();
    ASSERT_TRUE(agent.wait_serving("llm", "tiny")) << agent.output();
    ASSERT_TRUE(qelt_test::wait_until(
        [&] { return oracle_test::http("GET", agent.llm_backend_url() + "/health").status == 200; }, 60s));
    // The gateway answers 503 with Retry-After until the agent's own health check has seen the
    // new llama-swap; a client that honours it is then served.
    oracle_test::HttpResult repaired;
    ASSERT_TRUE(qelt_test::wait_until(
        [&] {
            repaired = oracle_test::http("POST", completions, chat("tiny", 4));
            return repaired.status != 503;
        },
        30s))
        << repaired.body;
    figure("llama-swap killed to answered completion", seconds_since(swap_killed_at));
    EXPECT_EQ(repaired.status, 200) << repaired.body << agent.output();
    EXPECT_EQ(port_clashes(agent), port_clashes_before) << agent.output();
}

TEST(RealEngines, TwoLanguageModelsAreServedEachUnderItsOwnName) {
    SKIP_WITHOUT_ORACLES();
    RealAgent agent;
    agent.serve_model("p1", oracle_test::tiny_llama_gguf());
    agent.serve_model("p2", oracle_test::tiny_llama_gguf());
    agent.start();
    for (const auto& [id, command] : {std::pair{"d1", deploy_llm("p1", "tiny.gguf", "tiny")},
                                      std::pair{"d2", deploy_llm("p2", "other.gguf", "other")}}) {
        auto result = agent.command(id, command);
        ASSERT_TRUE(result) << agent.output();
        EXPECT_EQ(text_of(result->find("status")), "completed") << agent.output();
    }
    ASSERT_TRUE(agent.wait_serving("llm", "tiny")) << agent.output();
    ASSERT_TRUE(agent.wait_serving("llm", "other")) << agent.output();
    const std::string completions = agent.gateway_url() + "/v1/chat/completions";
    for (const char* model : {"tiny", "other", "tiny"}) {
        SCOPED_TRACE(model);
        const auto switched_at = std::chrono::steady_clock::now();
        const auto answer = oracle_test::http("POST", completions, chat(model, 4));
        figure(std::string("completion from ") + model, seconds_since(switched_at));
        ASSERT_EQ(answer.status, 200) << answer.body << agent.output();
        auto reply = json::parse_json(answer.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(text_of(reply->find("model")), model);
    }
}

TEST(RealEngines, ATranscriberIsAnsweredByWhisperServerAndServesAgainAfterACrash) {
    SKIP_WITHOUT_ORACLES();
    RealAgent agent;
    agent.serve_model("t1", oracle_test::tiny_whisper_model());
    agent.start();
    auto result = agent.command("s1", deploy_stt("t1", R"({"language":"en","n_threads":1,"beam_size":2})"));
    ASSERT_TRUE(result) << agent.output();
    EXPECT_EQ(text_of(result->find("status")), "completed") << agent.output();
    ASSERT_TRUE(agent.wait_serving("stt", "listen")) << agent.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(agent.stt_port());
    ASSERT_TRUE(answers_health(base)) << agent.output();

    for (int served = 0; served < 3; ++served) {
        const auto answer = oracle_test::post_file(base + "/inference", oracle_test::speech_sample());
        ASSERT_EQ(answer.status, 200) << answer.body << agent.output();
        auto reply = json::parse_json(answer.body);
        ASSERT_TRUE(reply && reply->find("text")) << answer.body;
    }

    // Killed after it served requests, it is restarted though its closed connections linger
    // on the port.
    const fs::path whisper_server = agent.root() / "engines/stt/whisper/whisper-server";
    const auto servers = oracle_test::processes_of(whisper_server);
    ASSERT_EQ(servers.size(), 1u);
    const auto port_clashes_before = port_clashes(agent);
    ::kill(servers[0], SIGKILL);
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(qelt_test::wait_until(
        [&] {
            const auto now = oracle_test::processes_of(whisper_server);
            return !now.empty() && now != servers;
        },
        60s))
        << agent.output();
    ASSERT_TRUE(agent.wait_serving("stt", "listen")) << agent.output();
    ASSERT_TRUE(answers_health(base)) << agent.output();
    const auto answer = oracle_test::post_file(base + "/inference", oracle_test::speech_sample());
    figure("whisper-server killed to answered transcription", seconds_since(killed_at));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(port_clashes(agent), port_clashes_before) << agent.output();
}

TEST(RealEngines, TranscriberSettingsWhisperRefusesAreRefusedAtDeployWithoutADownload) {
    SKIP_WITHOUT_ORACLES();
    RealAgent agent;
    agent.serve_model("t2", oracle_test::tiny_whisper_model());
    agent.start();
    const std::pair<const char*, const char*> refused[] = {
        {R"({"language":"en-US"})", "engine.language"},
        {R"({"language":"English"})", "engine.language"},
        {R"({"n_threads":0})", "engine.n_threads"},
        {R"({"beam_size":4294967295})", "engine.beam_size"},
    };
    int n = 0;
    for (const auto& [engine, setting] : refused) {
        SCOPED_TRACE(engine);
        auto result = agent.command("r" + std::to_string(++n), deploy_stt("t2", engine));
        ASSERT_TRUE(result) << agent.output();
        EXPECT_EQ(text_of(result->find("status")), "failed");
        EXPECT_NE(text_of(result->find("output")).find(setting), std::string::npos) << text_of(result->find("output"));
    }
    EXPECT_EQ(agent.model_requests("t2"), 0u);
}

// whisper-server exits at once on a model it cannot load. Such a start is not serving: the
// model is installed (its deploy answers as such), but the status never shows the
// transcriber as served, since an engine counts only once its health check answered.
TEST(RealEngines, ATranscriberWhoseServerCannotStartIsNeverShownServing) {
    SKIP_WITHOUT_ORACLES();
    RealAgent agent;
    agent.serve_model("t3", std::string(4096, 'x'));
    agent.start();
    auto result = agent.command("s3", deploy_stt("t3", "{}"));
    ASSERT_TRUE(result) << agent.output();
    EXPECT_FALSE(agent.wait_serving("stt", "listen", 10s)) << agent.output();
}

// The deploy check's languages are whisper's own: every code and name it accepts starts the
// server as far as loading the model, and what it refuses ends it at once.
TEST(RealEngines, TheDeployCheckAcceptsExactlyTheLanguagesWhisperKnows) {
    SKIP_WITHOUT_ORACLES();
    const std::string server = oracle_test::whisper_server_program().string();
    auto whisper_refuses = [&](const std::string& language) {
        const std::string output = qelt_test::shell_output(server + " --model /nonexistent/model.bin --language '" +
                                                           language + "' 2>&1");
        return output.find("error: unknown language") != std::string::npos;
    };
    for (const auto& language : qelt_core::commands::whisper_languages()) {
        EXPECT_FALSE(whisper_refuses(std::string(language.code))) << language.code;
        EXPECT_FALSE(whisper_refuses(std::string(language.name))) << language.name;
    }
    for (const char* language : {"auto", "en-US", "English", "EN", "klingon"}) {
        EXPECT_EQ(whisper_refuses(language), !qelt_core::commands::whisper_knows_language(language)) << language;
    }
}

}  // namespace
