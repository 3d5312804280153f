/*
 * Sends control commands to a running daemon over the fake router and checks the result published
 * for each id, together with the effects on the session file, the desired-state file, the log and
 * the bus connection. The fixture starts the daemon with a stored session, and the tests mostly go
 * through answer(), which sends a command and waits for its result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon_harness.hpp"
#include "foundation/paths.hpp"
#include "onboard/session_file.hpp"
#include "support/log_capture.hpp"
#include "support/file_text.hpp"

// Who answers each control command, and with what, as the bus sees it.
namespace {

using namespace daemon_test;
using namespace qelt_core;
namespace session = qelt_core::session;
namespace fs = std::filesystem;

std::string result_key(const std::string& command_id) {
    return "ulmex/devices/dev-1/commands/" + command_id + "/result";
}

// The output is inserted as it stands, so it must not hold characters that JSON would escape, such
// as quotes.
std::string completed(const std::string& output) {
    return R"({"status":"completed","output":")" + output + R"("})";
}
std::string failed(const std::string& output) { return R"({"status":"failed","output":")" + output + R"("})"; }

// Keeps the session the daemon was started with, so that tests can compare it with what is stored,
// sent or logged later.
class CommandResults : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = daemon_.write_session();
        daemon_.start();
        // The first status put shows that the daemon is on the bus; a command injected sooner
        // might find nobody listening.
        ASSERT_TRUE(daemon_.wait_for_put("ulmex/devices/dev-1/status"));
    }

    // Sends the command and answers the first result published for its id.
    std::optional<std::string> answer(const std::string& command_id, const std::string& command) {
        // A test should use a new id for each command, since the result of an earlier one with the
        // same id would satisfy the wait.
        daemon_.inject_command(command);
        return daemon_.wait_for_put(result_key(command_id));
    }

    // Counts results for whatever id, so a result published under an unexpected key is noticed as
    // well.
    std::size_t results_published() {
        std::size_t count = 0;
        for (const auto& put : daemon_.router().puts()) {
            if (put.key.ends_with("/result")) ++count;
        }
        return count;
    }

    // Reuses the endpoint of the running router, so that a config update does not send the daemon
    // to a different one.
    std::string transport_json() const {
        return R"({"kind":"zenoh","endpoints":[")" + session_.transport.endpoints.at(0) +
               R"("],"username":"","password":""})";
    }

    DaemonHarness daemon_;
    session::Session session_;
};

struct ResultCase {
    std::string name;
    std::string command;  // with id "c"
    std::string expected;
};

TEST_F(CommandResults, AnsweredAtOnceOrByTheReconciler) {
    // The third case decodes but names a pipeline that does not exist, so its failure carries a
    // reason. The next two already fail at decoding: one lacks the pipeline id, the other has its
    // type in lower case, which is not taken for STATUS.
    const std::vector<ResultCase> cases = {
        {"status", R"({"id":"c1","type":"STATUS"})", completed("status reported")},
        {"cancel without download", R"({"id":"c2","type":"CANCEL_DEPLOY","pipeline_id":"p-none"})",
         completed("deploy cancelled")},
        {"refused by the fold", R"({"id":"c3","type":"START_MODEL_INFERENCE","pipeline_id":"p9"})",
         failed("invalid command: unknown pipeline p9")},
        {"undecodable payload", R"({"id":"c4","type":"STOP_SERVING"})", failed("Invalid command payload")},
        {"unknown type", R"({"id":"c5","type":"status"})", failed("Invalid command payload")},
        {"agent config", R"({"id":"c6","type":"UPDATE_AGENT_CONFIG","agent_config":{"schema_version":3,"transport":)" +
                             transport_json() + R"(,"peer_serving":{"enabled":true}}})",
         completed("agent config updated")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cuts the id out of the command: {"id":" is 7 characters long, so for c1 the closing
        // quote is at 9 and the length is 2. This works as long as id is the first field.
        const std::string id = c.command.substr(7, c.command.find('"', 7) - 7);
        auto result = answer(id, c.command);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
    }
}

TEST_F(CommandResults, CommandsWithoutIdGetNoResult) {
    const auto before = results_published();
    daemon_.inject_command(R"({"type":"START_SERVING","pipeline_id":"p9"})");
    daemon_.inject_command(R"({"type":"STATUS","pipeline_id":"p9"})");
    // A command with an id after them: once it is answered, the two before were handled too.
    ASSERT_TRUE(answer("later", R"({"id":"later","type":"STATUS"})"));
    // Exactly one more, the result of "later"; a reply to either command without an id would raise
    // the count further.
    EXPECT_EQ(results_published(), before + 1);
}

TEST_F(CommandResults, AgentConfigThatIsNoSessionFailsAndChangesNothing) {
    // Both files are read before the command and compared as text afterwards, so even a rewrite
    // with different formatting would show.
    const auto stored_before = qelt_test::read_file(session_json_path(daemon_.root()));
    const auto desired_before = qelt_test::read_file(desired_json_path(daemon_.root()));
    auto result = answer("bad", R"({"id":"bad","type":"UPDATE_AGENT_CONFIG","agent_config":{"peer_serving":{"enabled":true}}})");
    ASSERT_TRUE(result);
    // Only the start is compared, because the reason for the rejection follows it.
    EXPECT_TRUE(result->starts_with(R"({"status":"failed","output":"agent config rejected: )")) << *result;
    EXPECT_EQ(qelt_test::read_file(session_json_path(daemon_.root())), stored_before);
    EXPECT_EQ(qelt_test::read_file(desired_json_path(daemon_.root())), desired_before);
}

TEST_F(CommandResults, AgentConfigKeepsTheApiKeyOutOfLogLines) {
    // Captures from debug level up, so that the key is looked for in detailed records too.
    qelt_test::LogCapture logs("debug");
    // The control plane writes the key's placeholder into a value the fold refuses, so that the
    // expanded key would reach the refusal's text.
    auto result = answer("leak", R"({"id":"leak","type":"UPDATE_AGENT_CONFIG","agent_config":{"routing":{"kind":"${identity.api_key}"}}})");
    ASSERT_TRUE(result);
    // The result goes out on the bus, so it must be as free of the key as the log.
    EXPECT_EQ(result->find(session_.identity.api_key), std::string::npos) << *result;
    for (const auto& event : logs.events()) {
        EXPECT_EQ(event.message.find(session_.identity.api_key), std::string::npos) << event.message;
        for (const auto& field : event.fields) {
            EXPECT_EQ(field.value.find(session_.identity.api_key), std::string::npos)
                << event.message << " " << field.name << "=" << field.value;
        }
    }
}

TEST_F(CommandResults, UnsavableDesiredStateFailsTheCommand) {
    fs::remove(desired_json_path(daemon_.root()));
    // A directory with something in it takes the place of the file, so the daemon cannot put a
    // regular file there.
    fs::create_directories(desired_json_path(daemon_.root()) / "blocker");
    auto result = answer("c7", R"({"id":"c7","type":"STATUS"})");
    ASSERT_TRUE(result);
    // STATUS would otherwise succeed; the failed save decides the answer.
    EXPECT_TRUE(result->starts_with(R"({"status":"failed","output":"state persist failed: io: )")) << *result;
}

// A STATUS changes nothing, yet after a failed save each one tries the save again: the failure
// is told for as long as it lasts, and the first save that works ends it.
TEST_F(CommandResults, FailedSaveIsToldAgainUntilTheFileCanBeWritten) {
    // Shows that saving works at first, so the failures below come from the directory.
    ASSERT_EQ(answer("s0", R"({"id":"s0","type":"STATUS"})"), completed("status reported"));
    fs::remove(desired_json_path(daemon_.root()));
    fs::create_directories(desired_json_path(daemon_.root()) / "blocker");
    for (const char* id : {"s1", "s2"}) {
        auto result = answer(id, std::string(R"({"id":")") + id + R"(","type":"STATUS"})");
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->starts_with(R"({"status":"failed","output":"state persist failed: io: )")) << *result;
    }
    // The directory has to go together with its content before a file can take its place.
    fs::remove_all(desired_json_path(daemon_.root()));
    EXPECT_EQ(answer("s3", R"({"id":"s3","type":"STATUS"})"), completed("status reported"));
    // The file was removed earlier, so its presence shows that s3 really wrote it.
    EXPECT_TRUE(fs::is_regular_file(desired_json_path(daemon_.root())));
}

TEST_F(CommandResults, ChangedBusSettingsReconnect) {
    const auto sessions_before = daemon_.router().connections_accepted();
    // The transport is the same as before and only the route for logs is new, yet this must lead
    // to a new connection.
    auto result = answer("bus", R"({"id":"bus","type":"UPDATE_AGENT_CONFIG","agent_config":{"schema_version":3,"transport":)" +
                                    transport_json() + R"(,"routes":{"logs":"fleet/logs"}}})");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, completed("agent config updated"));
    auto stored = onboard::load_session(daemon_.root());
    // The first test is for a successful load, the second for a session being there.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->routes.logs, std::optional<std::string>("fleet/logs"));
    // The update carries no identity, so the stored one must survive it.
    EXPECT_EQ((*stored)->identity, session_.identity);
    // The answer may come before the new connection does, so the count is waited for and not read
    // once.
    EXPECT_TRUE(wait_until([&] { return daemon_.router().connections_accepted() > sessions_before; }));
    EXPECT_TRUE(wait_until([&] { return daemon_.status().transport_connected; }));
}

}  // namespace
