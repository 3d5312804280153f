/*
 * Runs test_model_command against a fake local API. The fixture publishes a serve port in the
 * status, the command posts a short chat request to that port, and the reply becomes either a JSON
 * record with the time and speed or an error text for the page.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "json/json.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_http_server.hpp"
#include "support/free_port.hpp"
#include "ui/page_commands.hpp"

namespace {

using namespace quorvane::ui;
namespace st = qelt_core::status;
namespace json = qelt_core::json;
using qelt_test::Reply;

class ModelTest : public ::testing::Test {
protected:
    ModelTest()
        : status_(st::StatusSnapshot{}),
          ui_{home_.data_root(), status_.subscribe(), qelt_core::daemon::make_local_command_channel(io_.get_executor()), {}} {}

    // The port has to be published before the command starts, since that is how the command finds
    // the API. run_to_end then drives io_ until the reply is there.
    CommandReply test_against(std::uint16_t port, const std::string& alias = "chat") {
        st::StatusSnapshot s;
        s.serve_port = port;
        status_.send(s);
        return qelt_test::run_to_end(io_, test_model_command(ui_, alias));
    }

    qelt_test::SandboxHome home_;
    boost::asio::io_context io_;
    qelt_core::WatchSender<st::StatusSnapshot> status_;
    Ui ui_;
    qelt_test::FakeHttpServer api_;
};

TEST_F(ModelTest, AsksTheLocalApiForSixteenTokensAndReportsTheSpeed) {
    struct Case {
        const char* body;
        std::optional<double> speed;
    };
    // The speed comes from predicted_per_second under timings. If it is absent or not a number,
    // the test of the model still succeeds and the speed is null; the whole number 42 is read as
    // 42.0.
    const std::vector<Case> cases = {
        {R"({"choices":[],"timings":{"predicted_per_second":42.5}})", 42.5},
        {R"({"choices":[]})", std::nullopt},
        {R"({"choices":[],"timings":{"predicted_per_second":42}})", 42.0},
        {R"({"choices":[],"timings":{"predicted_per_second":"fast"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        api_.on("POST", "/v1/chat/completions", Reply::json(c.body));
        const auto reply = test_against(api_.port());
        ASSERT_TRUE(reply.has_value()) << reply.error();
        auto value = json::parse_json(*reply);
        ASSERT_TRUE(value.has_value());
        const auto* object = value->as_object();
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->begin()->first, "seconds");  // the record's own order
        // Starts below zero so that a conversion which writes nothing also fails the range check.
        double seconds = -1;
        EXPECT_TRUE(object->find("seconds")->to_f64(seconds));
        EXPECT_GE(seconds, 0.0);
        double speed = 0;
        if (c.speed) {
            ASSERT_TRUE(object->find("tokens_per_second")->to_f64(speed)) << c.body;
            EXPECT_DOUBLE_EQ(speed, *c.speed);
        } else {
            EXPECT_TRUE(object->find("tokens_per_second")->is_null()) << c.body;
        }
    }
    // Compared as text, so the order of the keys counts as well: max_tokens, messages, model. The
    // alias is sent as the model.
    const auto sent = api_.requests().back();
    EXPECT_EQ(sent.body,
              R"({"max_tokens":16,"messages":[{"content":"Reply with the word ready.","role":"user"}],"model":"chat"})");
}

TEST_F(ModelTest, FailuresNameTheModelAndTheReason) {
    struct Case {
        Reply reply;
        std::string error;
    };
    // The server's own error message is preferred, otherwise the status line is the reason. An
    // empty object with status 200 has no choices and counts as no answer. 599 has no standard
    // name, hence the placeholder text.
    const std::vector<Case> cases = {
        {Reply::json("{}"), "chat didn't answer: 200 OK"},
        {Reply::json(R"({"error":{"message":"model chat is not loaded"}})", 404), "chat didn't answer: model chat is not loaded"},
        {Reply::text("busy", 503), "chat didn't answer: 503 Service Unavailable"},
        {Reply::text("?", 599), "chat didn't answer: 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        api_.on("POST", "/v1/chat/completions", c.reply);
        const auto reply = test_against(api_.port());
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), c.error);
    }
    // A body that is not JSON and a port without a server are both reported with the http: prefix,
    // without the model's name.
    api_.on("POST", "/v1/chat/completions", Reply::text("not json"));
    EXPECT_THAT(test_against(api_.port()).error(), ::testing::StartsWith("http: "));
    EXPECT_THAT(test_against(qelt_test::free_loopback_port()).error(), ::testing::StartsWith("http: "));
}

}  // namespace
