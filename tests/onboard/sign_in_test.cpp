/*
 * Exercises the device code sign-in from the prompt to a saved session, with a fake control plane
 * answering each step. A sign-in starts with begin(), which fills the shared slot, and wait() then
 * polls for a token, obtains a registration key, registers the device, saves the session and asks
 * for a reload. The slot carries the token and key between calls, so several tests look at what it
 * holds after a failure or a restart. Others cover the deregistration of a replaced device, which
 * goes on after wait() has returned.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>

#include "onboard/session_file.hpp"
#include "onboard/sign_in.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_control_plane.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace onboard = qelt_core::onboard;
using qelt_test::FakeClock;
using qelt_test::FakeControlPlane;
using qelt_test::Reply;

namespace {

class SignInTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    qelt_test::EnvGuard env;
    qelt_test::TempDir root;
    FakeControlPlane plane;
    onboard::SignInSlot slot;
    int reloads = 0;

    // These replies make the whole flow succeed. A test that needs a failing step registers the
    // same method and path again, and the newer reply takes over from then on.
    void SetUp() override {
        env.set("QELT_API_BASE", plane.api_base());
        plane.on("POST", "/auth/device/code",
                 Reply::json(R"({"device_code":"dc-1","user_code":"UC","verification_uri":"https://v","interval":1})"));
        plane.on("POST", "/auth/device/token", Reply::json(R"({"access_token":"at-1"})"));
        plane.on("POST", "/devices/registration-keys", Reply::json(R"({"registration_key":"rk-1"})"));
        plane.on("POST", "/devices/register-with-key", Reply::json(qelt_test::registration_reply_json("dev-new", "key-new")));
    }

    onboard::SignInContext context() {
        onboard::SignInContext c;
        c.data_root = root.path();
        // The lambda captures the fixture, so a context must not be used after the test that made
        // it. Counting here lets a test check that a reload was requested exactly once.
        c.request_reload = [this]() -> boost::asio::awaitable<void> {
            ++reloads;
            co_return;
        };
        c.clock = std::make_shared<FakeClock>(FakeClock::Mode::Automatic);
        return c;
    }

    std::expected<std::string, std::string> wait() { return qelt_test::run_to_end(io, onboard::run_device_code_setup(slot, context())); }

    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the
    // calling test carries on with its next line.
    void begin() { ASSERT_TRUE(qelt_test::run_to_end(io, onboard::begin_device_code_sign_in(slot))); }

    // Only the path is compared, not the method, so the count covers every request to that path.
    // Adding the bool adds 1 for a match and 0 otherwise.
    std::size_t count(const std::string& path) {
        std::size_t n = 0;
        for (const auto& request : plane.requests()) n += request.path == path;
        return n;
    }
};

}  // namespace

TEST_F(SignInTest, WaitingWithoutASignInAnswersNoSetupInProgressAndSendsNothing) {
    EXPECT_EQ(wait().error(), "no setup in progress");
    EXPECT_EQ(plane.request_count(), 0u);
}

TEST_F(SignInTest, APromptIsWrittenWithEveryMember) {
    // A missing complete link is written as null instead of being left out, so a reader of the
    // JSON finds the same three members in both cases.
    EXPECT_EQ(onboard::device_code_prompt_to_json({"UC", "https://v", std::nullopt}).value(),
              R"({"user_code":"UC","verification_uri":"https://v","verification_uri_complete":null})");
    EXPECT_EQ(onboard::device_code_prompt_to_json({"UC", "https://v", "https://v?c=UC"}).value(),
              R"({"user_code":"UC","verification_uri":"https://v","verification_uri_complete":"https://v?c=UC"})");
}

TEST_F(SignInTest, TheWholeFlowRegistersSavesReloadsAndClearsTheSignIn) {
    begin();
    auto device = wait();
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(*device, "dev-new");
    EXPECT_EQ(reloads, 1);
    auto stored = onboard::load_session(root.path());
    // The Result has to succeed and the optional inside it has to hold a session; a folder without
    // a stored session could satisfy the first check alone.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->identity.device_id, "dev-new");
    EXPECT_FALSE(slot.copy().has_value());
    // Success clears the slot, so a second wait gets the same answer as one that never had a
    // sign-in.
    EXPECT_EQ(wait().error(), "no setup in progress");
    // The list is kept in a local so that both iterators given to find_if come from the same
    // container.
    const auto requests = plane.requests();
    const auto registration = std::find_if(requests.begin(), requests.end(),
                                           [](const auto& r) { return r.path == "/devices/register-with-key"; });
    ASSERT_NE(registration, requests.end());
    EXPECT_EQ(registration->headers.get("Authorization"), "Bearer at-1");
    EXPECT_NE(registration->body.find(R"("registration_key":"rk-1")"), std::string::npos);
}

TEST_F(SignInTest, AFailedRegistrationResumesWithTheStoredTokenAndKey) {
    qelt_test::LogCapture logs;
    begin();
    // Only the last step fails, so by then the token and the registration key have already been
    // stored in the slot.
    plane.on("POST", "/devices/register-with-key", Reply::text("try later", 503));
    EXPECT_EQ(wait().error(), "control api: 503 try later");
    const auto failed = logs.with_message("sign-in failed", "quorvane::ui::commands");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("step"), "register");
    EXPECT_EQ(failed[0].field("error"), "control api: 503 try later");

    plane.on("POST", "/devices/register-with-key", Reply::json(qelt_test::registration_reply_json("dev-new", "key-new")));
    ASSERT_TRUE(wait());
    // Over both waits there is one token request, one key request and two registrations: the
    // second wait started again at the step that had failed.
    EXPECT_EQ(count("/auth/device/token"), 1u);
    EXPECT_EQ(count("/devices/registration-keys"), 1u);
    EXPECT_EQ(count("/devices/register-with-key"), 2u);
}

TEST_F(SignInTest, ANewBeginDiscardsTheStoredTokenAndKey) {
    begin();
    plane.on("POST", "/devices/register-with-key", Reply::text("no", 500));
    EXPECT_FALSE(wait());
    begin();
    plane.on("POST", "/devices/register-with-key", Reply::json(qelt_test::registration_reply_json("dev-new", "key-new")));
    ASSERT_TRUE(wait());
    // The first wait stored a token and a key, but the second begin() replaced the slot's
    // contents, so both were requested anew and each count is 2 instead of 1.
    EXPECT_EQ(count("/auth/device/token"), 2u);
    EXPECT_EQ(count("/devices/registration-keys"), 2u);
}

TEST_F(SignInTest, ARefusedRegistrationKeyNamesItsStep) {
    qelt_test::LogCapture logs;
    begin();
    plane.on("POST", "/devices/registration-keys", Reply::json(R"({"detail":"forbidden"})", 403));
    EXPECT_EQ(wait().error(), R"(control api: 403 {"detail":"forbidden"})");
    EXPECT_EQ(logs.with_message("sign-in failed")[0].field("step"), "registration key");
    // The token from the earlier step survives the refusal, so another wait need not ask the user
    // to approve again.
    EXPECT_TRUE(slot.copy()->access_token.has_value());
}

TEST_F(SignInTest, ATokenIsOnlyStoredForTheDeviceCodeThatAskedForIt) {
    slot.replace({"dc-old", std::nullopt, std::nullopt, 5});
    EXPECT_TRUE(slot.begin_poll("dc-old"));
    EXPECT_FALSE(slot.begin_poll("dc-old"));  // only one poll per device code
    slot.replace({"dc-new", std::nullopt, std::nullopt, 5});
    // The slot now belongs to dc-new, so a token arriving late for dc-old is refused and leaves
    // nothing behind. Otherwise the new sign-in could go on with a token granted for another code.
    EXPECT_FALSE(slot.store_token("dc-old", "stale"));
    EXPECT_FALSE(slot.copy()->access_token.has_value());
    EXPECT_TRUE(slot.begin_poll("dc-new"));  // a poll for a replaced code does not block the new one
    EXPECT_TRUE(slot.store_token("dc-new", "fresh"));
    EXPECT_EQ(slot.copy()->access_token, "fresh");
    // Finishing takes the device code too: a flow that was overtaken cannot clear the sign-in that
    // replaced it.
    slot.finish("dc-old");
    EXPECT_TRUE(slot.copy().has_value());
    slot.finish("dc-new");
    EXPECT_FALSE(slot.copy().has_value());
}

TEST_F(SignInTest, APollForAReplacedCodeStopsBeforeItsNextRequest) {
    slot.replace({"dc-old", std::nullopt, std::nullopt, 1});
    auto c = context();
    std::atomic<int> polls_seen = 0;
    plane.on("POST", "/auth/device/token", [&](const qelt_test::RecordedRequest&) {
        // The swap happens while the second poll is being answered, so the code goes stale in
        // mid-flight. The reply still says pending, which would lead to a third request if the
        // flow did not look at the slot again; polls_seen staying at 2 shows that it does.
        if (++polls_seen == 2) slot.replace({"dc-new", std::nullopt, std::nullopt, 1});
        return Reply::json(R"({"detail":{"error":"authorization_pending"}})", 400);
    });
    auto result = qelt_test::run_to_end(io, onboard::run_device_code_setup(slot, c));
    EXPECT_EQ(result.error(), "onboarding: sign-in was restarted");
    EXPECT_EQ(polls_seen, 2);
    EXPECT_FALSE(slot.copy()->access_token.has_value());
}

TEST_F(SignInTest, AReplacedDeviceIsDeregisteredInTheBackgroundWithItsOwnKey) {
    // The old device gets a plane of its own, which proves that the DELETE goes to the URL stored
    // in the old identity and not to the current base.
    FakeControlPlane old_plane;
    // Answering with an error makes the background task log a warning, and the test uses that as
    // its signal that the request has been made and answered.
    old_plane.on("DELETE", "/agent/dev-old", Reply::text("gone", 500));
    qelt_core::session::Identity old_identity;
    old_identity.device_id = "dev-old";
    old_identity.api_key = "key-old";
    old_identity.api_url = old_plane.api_base();
    qelt_core::session::TransportConfig transport;
    transport.kind = "zenoh";
    ASSERT_TRUE(onboard::save_session(root.path(), onboard::new_session(old_identity, transport)));

    qelt_test::LogCapture logs;
    begin();
    ASSERT_TRUE(wait());
    // wait() can return before the deregistration is over, so the io_context has to be driven
    // further until the warning shows up.
    ASSERT_TRUE(qelt_test::run_until(io, [&] {
        return !logs.with_message("could not deregister the replaced device").empty();
    }));
    const auto requests = old_plane.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer key-old");
    const auto warning = logs.with_message("could not deregister the replaced device", "quorvane::ui::commands");
    EXPECT_EQ(warning[0].field("device"), "dev-old");
    EXPECT_EQ(warning[0].field("error"), "control api: 500 gone");
}

TEST_F(SignInTest, TheSameDeviceIsNotDeregistered) {
    qelt_core::session::Identity same;
    // This is the id that the registration reply hands out, so the stored and the new device are
    // the same one; deregistering it would remove the device just registered.
    same.device_id = "dev-new";
    same.api_key = "key-old";
    same.api_url = plane.api_base();
    qelt_core::session::TransportConfig transport;
    transport.kind = "zenoh";
    ASSERT_TRUE(onboard::save_session(root.path(), onboard::new_session(same, transport)));
    begin();
    ASSERT_TRUE(wait());
    // Pending background work gets its turn first; without this, a count of zero could merely mean
    // that the request had not been sent yet.
    qelt_test::settle(io);
    EXPECT_EQ(count("/agent/dev-new"), 0u);
}
