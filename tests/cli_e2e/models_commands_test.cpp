/*
 * Runs the real program as a child process and checks its exit status, its output streams and the
 * requests it sends. The fixture stores a device session that points at the fake control plane and
 * offers a catalogue there. A test then scripts the agent's replies, and their order decides what
 * the command sees: a queued model, a running download or one that stopped.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_session.hpp"
#include "support/env_guard.hpp"
#include "support/fake_agent_socket.hpp"
#include "support/fake_control_plane.hpp"
#include "support/program_run.hpp"

// The models and serve commands as a user runs them: an enrolled device, a control plane and
// a running agent's control socket, each a fake.
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelt_core::status::ModelView;
using qelt_core::status::ProgressView;
using qelt_test::Program;
using qelt_test::run_program;

// Progress is what tells a running download from a queued model: with 40 the command prints
// "downloading 40%", without it "not installed".
ModelView listed(std::string alias, bool installed, std::optional<std::uint8_t> pct = std::nullopt) {
    ModelView view;
    view.pipeline_id = "p-1";
    view.model_name = "qwen.gguf";
    view.alias = std::move(alias);
    view.installed = installed;
    if (pct) view.progress = ProgressView{"downloading", *pct, std::nullopt, std::nullopt};
    return view;
}

// Two language models, one whose id and name start with '-'.
constexpr const char* kCatalogue = R"([
    {"model_id":"m-1","display_name":"Qwen 7B","model_type":"language_models","size_bytes":4000000000,"filename_on_server":"qwen.gguf"},
    {"model_id":"-tiny","display_name":"-tiny","model_type":"language_models","size_bytes":1000000,"filename_on_server":"tiny.gguf"}])";

class ModelsCommands : public ::testing::Test {
protected:
    // The program, the stored session and the fake agent socket meet under this one data root.
    qelt_test::SandboxHome home;
    qelt_test::FakeControlPlane plane;

    void SetUp() override {
        // A fatal failure here keeps the test body from running without a session.
        ASSERT_TRUE(qelt_test::save_device_session(home.data_root(), plane.api_base()));
        qelt_test::offer_models(plane, kCatalogue, {"m-1", "-tiny"});
    }
};

// A queued model has no time limit: the command says what it waits for and goes on until the
// user stops it.
TEST_F(ModelsCommands, DeployWaitFollowsAQueuedModelUntilCtrlC) {
    qelt_test::FakeAgentSocket agent(home.data_root());
    // The same reply answers every poll, so the model stays queued for good.
    agent.reply_with(qelt_test::agent_status_reply({listed("qwen", false)}));
    Program deploy({"models", "deploy", "Qwen 7B", "--wait"}, {});
    // Three requests show that the command keeps polling; 60 seconds only bounds a slow machine.
    ASSERT_TRUE(agent.wait_for_requests(3, 60s)) << deploy.out() << deploy.err();
    ASSERT_TRUE(deploy.running()) << deploy.out() << deploy.err();
    // At least three polls gave the same status, yet it is printed once.
    EXPECT_EQ(deploy.out(), "Asked Control to deploy Qwen 7B (4.0 GB).\n"
                            "qwen [p-1]: not installed\n"
                            "Waiting for the agent to start the download of qwen.gguf.\n");
    deploy.signal(SIGINT);
    EXPECT_TRUE(deploy.wait(20s)) << "still waiting after Ctrl-C";
}

TEST_F(ModelsCommands, DeployWaitEndsWithStatusOneWhenTheDownloadStopsWithoutARetry) {
    qelt_test::FakeAgentSocket agent(home.data_root());
    // The 40% reply is used up first; later polls see neither progress nor an installed model,
    // which counts as a stopped download.
    agent.reply_in_turn({qelt_test::agent_status_reply({listed("qwen", false, 40)})});
    agent.reply_with(qelt_test::agent_status_reply({listed("qwen", false)}));
    const auto deploy = run_program({"models", "deploy", "m-1", "--wait"});
    EXPECT_EQ(deploy.status, 1);
    EXPECT_EQ(deploy.out, "Asked Control to deploy Qwen 7B (4.0 GB).\nqwen [p-1]: downloading 40%\n");
    EXPECT_EQ(deploy.err,
              "error: the download of qwen.gguf stopped before it finished; see `quorvane status` for the error\n");
}

TEST_F(ModelsCommands, ANameThatStartsWithADashIsGivenAfterTheEndOfOptions) {
    const auto deploy = run_program({"models", "deploy", "--", "-tiny"});
    EXPECT_EQ(deploy.status, 0) << deploy.err;
    EXPECT_EQ(deploy.out, "Asked Control to deploy -tiny (1.0 MB).\nFollow it with `quorvane models`.\n");
    // The id goes into the path unchanged, leading dash included.
    EXPECT_EQ(plane.requests().back().path, "/agent/dev-1/models/-tiny/request-deploy");

    qelt_test::FakeAgentSocket agent(home.data_root());
    // The first reply lets `serve` turn the alias into pipeline p-1, the second acknowledges the
    // SetServing request.
    agent.reply_in_turn({qelt_test::agent_status_reply({listed("-chat", true)}), R"("Ok")"});
    const auto serve = run_program({"serve", "--", "-chat"});
    EXPECT_EQ(serve.status, 0) << serve.err;
    EXPECT_EQ(serve.out, "Serving -chat.\n");
    EXPECT_EQ(agent.requests().back(), R"({"SetServing":{"pipeline_id":"p-1","serve":true}})");

    const auto without = run_program({"models", "deploy", "-tiny"});
    // Without `--` the name is taken for an option, a usage error with status 2.
    EXPECT_EQ(without.status, 2);
    EXPECT_NE(without.err.find("a model name that starts with '-' is given after '--': quorvane models deploy -- -tiny"),
              std::string::npos)
        << without.err;
}

}  // namespace
