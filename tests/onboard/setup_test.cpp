/*
 * Checks how setup arguments pick a way to get a session, how the texts shown to the user read,
 * and how whole setup runs behave against a fake control plane. The first two tests call plain
 * functions. The fixture tests go through setup(), which drives the coroutine on the fixture's
 * io_context and gathers its messages in out and err. Replies have to be registered on the plane
 * before setup() is called, because that call returns only once the coroutine has ended.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "onboard/setup.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_control_plane.hpp"
#include "support/temp_dir.hpp"

namespace onboard = qelt_core::onboard;
using onboard::SetupArgs;
using onboard::SetupWay;
using qelt_test::FakeControlPlane;
using qelt_test::Reply;

TEST(SetupWays, TheFirstMatchingTestDecides) {
    const auto args = [](auto change) {
        SetupArgs a;
        change(a);
        return a;
    };
    struct Case {
        SetupArgs args;
        SetupWay way;
    };
    // Rows with several fields set pin the order of precedence: import beats both keys, and a
    // fleet key beats a registration key. With a registration key, a token alone gives
    // TokenRegistration, while a token plus a device id gives Activation.
    const Case cases[] = {
        {SetupArgs{}, SetupWay::Usage},
        {args([](auto& a) { a.device_name = "n"; }), SetupWay::Usage},
        {args([](auto& a) { a.token = "t"; }), SetupWay::Usage},
        {args([](auto& a) { a.device_id = "d"; }), SetupWay::Usage},
        {args([](auto& a) { a.import = "/x"; a.fleet_key = "f"; a.registration_key = "r"; }), SetupWay::Import},
        {args([](auto& a) { a.fleet_key = "f"; a.registration_key = "r"; }), SetupWay::FleetEnrolment},
        {args([](auto& a) { a.registration_key = "r"; a.device_id = "d"; a.token = "t"; }), SetupWay::Activation},
        {args([](auto& a) { a.registration_key = "r"; a.token = "t"; }), SetupWay::TokenRegistration},
        {args([](auto& a) { a.registration_key = "r"; a.device_name = "n"; }), SetupWay::DeviceAuthorisation},
    };
    for (const auto& c : cases) EXPECT_EQ(onboard::choose_setup_way(c.args), c.way);
}

TEST(SetupTexts, UsageAndPromptsAreExact) {
    // Length and ending together catch most edits to the usage text without repeating it here; a
    // deliberate change of wording has to update the number.
    EXPECT_EQ(onboard::kSetupUsage.size(), 180u);
    EXPECT_TRUE(onboard::kSetupUsage.ends_with("--fleet-key <key|file:path>\n"));
    qelt_core::control::DeviceCodeGrant grant{"dc", "ABCD-EFGH", "https://verify", std::nullopt, std::nullopt};
    EXPECT_EQ(onboard::device_code_prompt_text(grant),
              "To authorize this device, open:\n\n    https://verify\n\nand enter the code: ABCD-EFGH\n\n");
    // Once the complete link is present it replaces the plain one, and the user is asked to
    // compare the code instead of typing it.
    grant.verification_uri_complete = "https://verify?code=ABCD-EFGH";
    EXPECT_EQ(onboard::device_code_prompt_text(grant),
              "To authorize this device, open:\n\n    https://verify?code=ABCD-EFGH\n\n"
              "and approve the request (it should show code ABCD-EFGH).\n\n");
}

class SetupTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    qelt_test::EnvGuard env;
    qelt_test::TempDir root;
    FakeControlPlane plane;
    qelt_test::FakeClock clock{qelt_test::FakeClock::Mode::Automatic};
    std::ostringstream out, err;

    // The base has to be in the environment before setup() runs, since that is how the code under
    // test finds the fake plane.
    void SetUp() override { env.set("QELT_API_BASE", plane.api_base()); }

    qelt_core::Result<std::optional<qelt_core::session::Session>> setup(SetupArgs args) {
        return qelt_test::run_to_end(io, onboard::obtain_setup_session(std::move(args), root.path(), out, err, clock));
    }
};

TEST_F(SetupTest, NoWayWritesTheUsageAndSendsNothing) {
    SetupArgs args;
    args.token = "t";
    auto session = setup(args);
    // There are two layers to check: the Result succeeds, yet the optional inside it is empty, so
    // a missing way is not reported as an error.
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->has_value());
    EXPECT_EQ(err.str(), onboard::kSetupUsage);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(plane.request_count(), 0u);
}

TEST_F(SetupTest, DeviceAuthorisationPromptsWaitsAndRegisters) {
    plane.on("POST", "/auth/device/code",
             Reply::json(R"({"device_code":"dc","user_code":"UC","verification_uri":"https://v"})"));
    plane.on("POST", "/auth/device/token", Reply::json(R"({"access_token":"at"})"));
    plane.on("POST", "/devices/register-with-key", Reply::json(qelt_test::registration_reply_json("dev-s", "k")));
    SetupArgs args;
    args.registration_key = "rk";
    args.device_name = "box";
    auto session = setup(args);
    ASSERT_TRUE(session) << session.error().text();
    ASSERT_TRUE(session->has_value());
    EXPECT_EQ((*session)->identity.device_name, "box");
    EXPECT_EQ(out.str(), "To authorize this device, open:\n\n    https://v\n\nand enter the code: UC\n\nWaiting for authorization...\n");
    // The device code reply names no interval, so the wait is 5 seconds. There is just one because
    // the first token reply already carries a token.
    EXPECT_EQ(clock.sleeps(), std::vector<qelt_test::FakeClock::Duration>{std::chrono::seconds(5)});
}

TEST_F(SetupTest, ImportWarnsWhenTheSessionTargetsAnotherApiBase) {
    const auto file = root.path() / "old.json";
    // Doubled braces are fmt escapes for single ones. The slash after the placeholder makes the
    // stored URL differ from the expected base, which is enough to cause the warning. The stream
    // is a temporary, so the file is flushed and closed before setup() reads it.
    std::ofstream(file) << fmt::format(
        R"({{"schema_version":3,"identity":{{"device_id":"d","api_key":"k","api_url":"{}/"}},)"
        R"("transport":{{"kind":"zenoh","endpoints":[],"username":"","password":""}}}})",
        plane.api_base());
    SetupArgs args;
    args.import = file;
    args.fleet_key = "ignored";
    auto session = setup(args);
    ASSERT_TRUE(session && session->has_value());
    EXPECT_EQ(err.str(), fmt::format("warning: imported session targets {}/ (this build expects {})\n", plane.api_base(),
                                     plane.api_base()));
    EXPECT_EQ(plane.request_count(), 0u);
}
