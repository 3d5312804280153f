/*
 * Drives the model commands from lookup to printed result. The first tests call the selection and
 * table functions on lists in memory; the fixture tests run whole commands against a fake control
 * plane, which holds the catalogue, and a fake agent socket, which answers for the device.
 * Commands need a stored session to reach Control, so the fixture saves one first. The last group
 * follows a deploy through a scripted series of agent replies on a fake clock.
 */
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "json/json.hpp"
#include "model_select.hpp"
#include "models.hpp"
#include "serve.hpp"
#include "status.hpp"
#include "support/async_run.hpp"
#include "support/device_session.hpp"
#include "support/env_guard.hpp"
#include "support/fake_agent_socket.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_control_plane.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qelt_core::control::AvailableModel;
using qelt_core::status::ModelView;
using qelt_core::status::ProgressView;
using qelt_core::status::StatusSnapshot;
using qelt_test::Reply;

ModelView model(std::string pipeline, std::string name, std::optional<std::string> alias = std::nullopt,
                bool installed = true) {
    ModelView view;
    view.pipeline_id = std::move(pipeline);
    view.model_name = std::move(name);
    view.alias = std::move(alias);
    view.installed = installed;
    return view;
}

std::string status_reply(std::vector<ModelView> models) { return qelt_test::agent_status_reply(std::move(models)); }

AvailableModel offered(std::string id, std::string name, std::string type, std::uint64_t size, std::string file) {
    return {std::move(id), std::move(name), std::move(type), size, std::move(file)};
}

TEST(ModelSelection, ExactAsciiCaseInsensitiveMatchesOnly) {
    // Pipeline id, model name and alias can all match. The query `qwen` hits the alias of p-1 and,
    // ignoring ASCII case, the id QWEN, so it is ambiguous. `ÜBER` finds the alias `Über` because
    // only `BER` needs folding, while `über` fails at its first letter.
    const std::vector<ModelView> models{model("p-1", "qwen.gguf", "qwen"), model("p-2", "whisper.bin", "Über"),
                                        model("QWEN", "other.gguf")};
    struct Case {
        const char* query;
        const char* one;  // the pipeline found; "" none; "?" ambiguous
    };
    const Case cases[] = {
        {"WHISPER.BIN", "p-2"}, {"P-1", "p-1"},   {"über", ""}, {"ÜBER", "p-2"},      {" qwen.gguf", ""}, {"qwen.gguf ", ""}, {"qwen", "?"},
    };
    for (const auto& c : cases) {
        const auto found = quorvane::select_device_model(models, c.query);
        if (std::string(c.one) == "?") {
            EXPECT_EQ(found.kind, quorvane::Selection<ModelView>::Kind::Ambiguous) << c.query;
        } else if (std::string(c.one).empty()) {
            EXPECT_EQ(found.kind, quorvane::Selection<ModelView>::Kind::NotFound) << c.query;
        } else {
            ASSERT_EQ(found.kind, quorvane::Selection<ModelView>::Kind::One) << c.query;
            EXPECT_EQ(found.one->pipeline_id, c.one);
        }
    }
    // The error names each candidate by its alias, or by its model name when it has none, and adds
    // the pipeline id that tells them apart.
    const auto both = quorvane::select_device_model(models, "qwen");
    EXPECT_EQ(quorvane::model_lookup_error(both, quorvane::kOnThisDevice, "models").text(),
              "qwen matches more than one model; use its id: qwen [p-1], other.gguf [QWEN]");
    EXPECT_EQ(quorvane::model_lookup_error(quorvane::select_device_model(models, "llama"), quorvane::kOnThisDevice,
                                           "models")
                  .text(),
              "this device has no model called llama; `quorvane models` lists them");
}

TEST(ModelsAvailable, TableRowsAndJsonRows) {
    // Sizes use decimal units and switch to GB at 1,000,000,000 bytes. One byte less is still
    // divided by a million, and 999.999999 rounds to `1000.0 MB`.
    const std::vector<AvailableModel> list{
        offered("m-1", "Qwen 7B", "language_models", 999'999'999, "qwen.gguf"),
        offered("m-2", "Whisper", "audio_transcription", 1'000'000'000, "whisper.bin"),
        offered("m-3", "Ünïcode", "language_models", 0, "u.gguf"),
    };
    // The mark is matched on the server's file name, not on the id or display name: `whisper.bin`
    // marks m-2.
    const std::vector<std::string> installed{"whisper.bin"};
    // The longest name is 9 bytes ("Ünïcode" holds two 2-byte letters); the fill counts characters.
    EXPECT_EQ(quorvane::format_available_table(list, installed),
              "Qwen 7B    language model    1000.0 MB  m-1\n"
              "Whisper    transcription        1.0 GB  m-2  (on this device)\n"
              "Ünïcode    language model       0.0 MB  m-3\n");
    EXPECT_EQ(qelt_core::json::to_compact_json(quorvane::models_json_rows(list, installed).at(1)),
              R"({"model_id":"m-2","model_type":"audio_transcription","name":"Whisper","on_device":true,"size_bytes":1000000000})");
}

class ModelCommands : public ::testing::Test {
protected:
    boost::asio::io_context io;
    qelt_test::EnvGuard env;
    qelt_test::TempDir root;
    qelt_test::FakeControlPlane plane;
    std::ostringstream out;

    // The image classifier is in the catalogue to show that commands leave it out. A failed
    // assertion here keeps the test body from running, so no test starts without a session.
    void SetUp() override {
        ASSERT_TRUE(qelt_test::save_device_session(root.path(), plane.api_base()));
        qelt_test::offer_models(plane, R"([
                   {"model_id":"m-1","display_name":"Qwen 7B","model_type":"language_models","size_bytes":4000000000,"filename_on_server":"qwen.gguf"},
                   {"model_id":"m-2","display_name":"Cat detector","model_type":"image_classification","size_bytes":1000,"filename_on_server":"cat.tflite"}])",
                                {"m-1"});
    }
    qelt_core::Status run(boost::asio::awaitable<qelt_core::Status> task) {
        return qelt_test::run_to_end(io, std::move(task));
    }
};

TEST_F(ModelCommands, AvailableListsWhatCanRunAndMarksWhatIsInstalled) {
    qelt_test::FakeAgentSocket agent(root.path());
    agent.reply_with(status_reply({model("p-1", "qwen.gguf")}));
    ASSERT_TRUE(run(quorvane::run_models_available(root.path(), false, out)));
    EXPECT_EQ(out.str(), "Qwen 7B  language model       4.0 GB  m-1  (on this device)\n");
}

// No fake agent is created, so nothing answers on the socket. The command still succeeds and
// treats the device as having no models, which is why `on_device` is false.
TEST_F(ModelCommands, AvailableWithoutAnAgentListsWithoutMarks) {
    ASSERT_TRUE(run(quorvane::run_models_available(root.path(), true, out)));
    EXPECT_EQ(out.str(), "[\n  {\n    \"model_id\": \"m-1\",\n    \"model_type\": \"language_models\",\n"
                         "    \"name\": \"Qwen 7B\",\n    \"on_device\": false,\n    \"size_bytes\": 4000000000\n  }\n]\n");
}

TEST_F(ModelCommands, DeployAsksControlWithAnEmptyBodyAndSaysHowToFollow) {
    // The query matches the display name without regard to case, and the request then carries the
    // id m-1.
    ASSERT_TRUE(run(quorvane::run_models_deploy(root.path(), "qwen 7b", false, out)));
    EXPECT_EQ(out.str(), "Asked Control to deploy Qwen 7B (4.0 GB).\nFollow it with `quorvane models`.\n");
    const auto sent = plane.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/agent/dev-1/models/m-1/request-deploy");
    EXPECT_EQ(sent.headers.get("content-length"), "0");
    EXPECT_EQ(sent.headers.get("authorization"), "Bearer key-1");

    // The lookup runs on the offered models only, so a model of another type is reported as
    // unknown even though Control lists it.
    auto classifier = run(quorvane::run_models_deploy(root.path(), "Cat detector", false, out));
    ASSERT_FALSE(classifier);
    EXPECT_EQ(classifier.error().text(), "Control offers no model called Cat detector; `quorvane models available` lists them");
}

TEST_F(ModelCommands, WithoutASessionTheCommandsSayHowToRegister) {
    qelt_test::TempDir empty;
    auto listed = run(quorvane::run_models_available(empty.path(), false, out));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(),
              "this device isn't registered; register it with `quorvane register --registration-key <key>`");
}

TEST_F(ModelCommands, ServeAndRemoveFindTheModelAlsoByTheCatalogueName) {
    qelt_test::FakeAgentSocket agent(root.path());
    // Each command takes two replies: the status, from which it learns the pipeline id, then the
    // answer to its action. The four replies have to follow the order of the two commands below.
    agent.reply_in_turn({status_reply({model("p-1", "qwen.gguf", "qwen")}), R"("Ok")",
                         status_reply({model("p-1", "qwen.gguf", "qwen")}), R"("Ok")"});
    // `Qwen 7B` and `m-1` occur in none of the agent's fields. The catalogue leads from them to
    // the file `qwen.gguf`, which the status ties to p-1, and that id goes to the agent.
    ASSERT_TRUE(run(quorvane::run_serve(root.path(), "Qwen 7B", true, out)));
    ASSERT_TRUE(run(quorvane::run_models_remove(root.path(), "m-1", out)));
    EXPECT_EQ(out.str(), "Stopped serving qwen.\nRemoved qwen from this device.\n");
    EXPECT_EQ(agent.requests(), (std::vector<std::string>{R"("Status")", R"({"SetServing":{"pipeline_id":"p-1","serve":false}})",
                                                          R"("Status")", R"({"RemoveModel":{"pipeline_id":"p-1"}})"}));
}

TEST_F(ModelCommands, ListPrintsTheHintOrTheJsonOfNoModels) {
    qelt_test::FakeAgentSocket agent(root.path());
    agent.reply_with(status_reply({}));
    // An empty list is a success in both forms: a person gets the next step to take, and a JSON
    // reader still gets a valid array.
    ASSERT_TRUE(run(quorvane::run_models_list(root.path(), false, out)));
    ASSERT_TRUE(run(quorvane::run_models_list(root.path(), true, out)));
    EXPECT_EQ(out.str(),
              "No models on this device. See what Control offers with `quorvane models available`, then add one with "
              "`quorvane models deploy <model>`.\n[]\n");
}

// --wait follows the agent's status; each case is the status it answers, poll by poll.
class DeployWait : public ModelCommands {
protected:
    // Time has to move on its own here, since `follow` blocks until the wait ends and no test
    // advances the clock.
    qelt_test::FakeClock clock{qelt_test::FakeClock::Mode::Automatic};
    // The scripted replies are used up first, one per poll; after that `last_reply` answers each
    // further poll. An empty script therefore means one unchanging status.
    qelt_core::Status follow(qelt_test::FakeAgentSocket& agent, std::vector<std::string> replies,
                             std::string last_reply) {
        agent.reply_in_turn(std::move(replies));
        agent.reply_with(std::move(last_reply));
        return run(quorvane::wait_for_deploy(root.path(), "qwen.gguf", out, clock));
    }
};

ModelView downloading(unsigned pct) {
    ModelView view = model("p-1", "qwen.gguf", "qwen", false);
    // The braces reject a narrowing conversion, hence the cast; percentages up to 100 fit in the
    // byte.
    view.progress = ProgressView{"downloading", static_cast<std::uint8_t>(pct), std::nullopt, std::nullopt};
    return view;
}

TEST_F(DeployWait, FollowsTheDownloadToTheInstalledModelPrintingEachNewLineOnce) {
    qelt_test::FakeAgentSocket agent(root.path());
    // Five polls give four lines: the empty status prints the waiting line, and the second 10%
    // prints nothing because its line equals the last one printed.
    ASSERT_TRUE(follow(agent,
                       {status_reply({}), status_reply({downloading(10)}), status_reply({downloading(10)}),
                        status_reply({downloading(60)})},
                       status_reply({model("p-1", "qwen.gguf", "qwen")})));
    EXPECT_EQ(out.str(), "Waiting for the deploy to reach this device.\n"
                         "qwen [p-1]: downloading 10%\nqwen [p-1]: downloading 60%\nqwen [p-1]: installed\n");
}

TEST_F(DeployWait, ADeployThatNeverArrivesEndsAfterTwoMinutes) {
    qelt_test::FakeAgentSocket agent(root.path());
    // The limit covers a model the agent doesn't list at all. At 120 s the wait goes on, and the
    // poll at 122 s is past the limit: 122 / 2 + 1 = 62 requests.
    auto waited = follow(agent, {}, status_reply({}));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(),
              "the deploy hasn't reached this device after 120 s; it may still arrive (check `quorvane models`)");
    EXPECT_EQ(agent.requests().size(), 62u);  // polls at 0, 2, …, 122 s
}

TEST_F(DeployWait, ADownloadThatDisappearsWithoutARetryStopped) {
    qelt_test::FakeAgentSocket agent(root.path());
    // The final status, listed but neither installed nor downloading nor due for a retry, would
    // count as queued on its own. It means a stopped download here because an earlier poll showed
    // progress.
    auto waited = follow(agent, {status_reply({downloading(30)})}, status_reply({model("p-1", "qwen.gguf", "qwen", false)}));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), "the download of qwen.gguf stopped before it finished; see `quorvane status` for the error");
}

// A model the agent lists is queued or under way: it is followed without a limit, saying what
// it waits for, until it is installed.
TEST_F(DeployWait, AListedModelIsFollowedWithoutALimitAndSaysWhatItWaitsFor) {
    qelt_test::FakeAgentSocket agent(root.path());
    const ModelView queued = model("p-1", "qwen.gguf", "qwen", false);
    ModelView retrying = queued;
    retrying.retry_at = 1;
    // At one poll every two seconds, the 600 replies without progress span twenty minutes, ten
    // times the limit for an unlisted model. Being listed is what lifts that limit.
    std::vector<std::string> replies(300, status_reply({queued}));  // ten minutes queued
    replies.insert(replies.end(), 100, status_reply({retrying}));
    replies.insert(replies.end(), 200, status_reply({queued}));
    replies.push_back(status_reply({downloading(50)}));
    ASSERT_TRUE(follow(agent, replies, status_reply({model("p-1", "qwen.gguf", "qwen")})));
    // A line is held back only when it repeats the one before, so going from queued to retrying
    // and back prints the queued lines twice.
    const std::string waiting_for_download = "Waiting for the agent to start the download of qwen.gguf.\n";
    EXPECT_EQ(out.str(), "qwen [p-1]: not installed\n" + waiting_for_download +
                             quorvane::format_model_line(StatusSnapshot{}, retrying) + "\n" +
                             "qwen [p-1]: not installed\n" + waiting_for_download +
                             "qwen [p-1]: downloading 50%\nqwen [p-1]: installed\n");
    // `follow` took a copy of the script, so its size still holds: 300 + 100 + 200 + 1 scripted
    // replies and the closing one make 602 polls.
    EXPECT_EQ(agent.requests().size(), replies.size() + 1);
}

}  // namespace
