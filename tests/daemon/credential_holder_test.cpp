/*
 * Exercises the task that keeps a device's membership credential and its organisation's
 * verification keys fresh, on an io_context that the test runs itself. The fixture sends clients
 * into one watch, start spawns the task, and next_publish runs the context until a new state
 * appears on a second watch. A fake control plane answers the requests, and a fake clock decides
 * when the next cycle is due. Replies have to be set before the client or clock change that
 * triggers a cycle. Before advancing the clock to trigger a cycle, tests wait until the task is
 * asleep.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/credential_holder.hpp"
#include "support/async_run.hpp"
#include "support/es256_signer.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_control_plane.hpp"
#include "support/log_capture.hpp"

namespace control = qelt_core::control;
namespace credential = qelt_core::credential;
namespace qd = qelt_core::daemon;
using qelt_core::WatchReceiver;
using qelt_core::WatchSender;
using qelt_test::FakeClock;
using qelt_test::FakeControlPlane;
using qelt_test::Reply;
using namespace std::chrono;

namespace {

// Both paths contain dev-1, the device id that client() puts into the identity, and count()
// compares whole paths, so the three have to change together.
constexpr const char* kCredentialPath = "/agent/dev-1/membership-credential";
constexpr const char* kKeysPath = "/agent/dev-1/org-verification-keys";

class CredentialHolderTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    FakeControlPlane plane;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    qelt_test::Es256Signer signer;
    WatchSender<control::SharedControlClient> clients{nullptr};
    // Empty until start creates the watch and subscribes to it, so next_publish must not be called
    // earlier.
    std::optional<WatchReceiver<credential::CredentialState>> published;

    // Fixes today at the start of 2030, which puts the default expiry of 2031 in the future and
    // makes 2029-12-31T23:59:59Z exactly one second too old.
    void SetUp() override { clock->set_wall(sys_days{year{2030} / 1 / 1}); }

    // Builds a new shared client on each call, so sending client() again counts as a change of
    // client even though the identity is the same. Passing nullopt gives a device without an
    // organisation.
    control::SharedControlClient client(std::optional<std::string> org = "org-1") {
        qelt_core::session::Identity identity;
        identity.device_id = "dev-1";
        identity.api_key = "key-1";
        identity.api_url = plane.api_base();
        identity.org_id = std::move(org);
        return control::new_shared_control_client(io.get_executor(), identity);
    }

    std::string credential_reply(std::string expires_at = "2031-01-01T00:00:00Z") {
        return fmt::format(R"({{"credential":"tok-1","kid":"k1","expires_at":"{}","org_id":"org-1"}})", expires_at);
    }

    std::string keys_reply(std::string org = "org-1") {
        std::string pem = signer.public_key_pem();
        std::string escaped;
        // A JSON string may not contain a raw line break, so each one in the PEM text becomes a
        // backslash and an n. The other characters of a PEM block need no escaping.
        for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        // The kid, issuer and audience must agree with the header and claims in token_for, or
        // verification would fail for a reason the tests do not intend.
        return fmt::format(R"({{"org_id":"{}","issuer":"iss","audience":"aud","keys":[{{"kid":"k1","algorithm":"ES256","public_key_pem":"{}"}}]}})",
                           org, escaped);
    }

    // The first client is sent before the task subscribes, so it is there from the start. The
    // receiver is taken from cell before the move; afterwards the task owns the sender, and its
    // end closes the published watch.
    void start(control::SharedControlClient first) {
        clients.send(std::move(first));
        WatchSender<credential::CredentialState> cell(credential::empty_verifier());
        published = cell.subscribe();
        boost::asio::co_spawn(io, qd::refresh_membership_credential(clients.subscribe(), std::move(cell), clock),
                              boost::asio::detached);
    }

    // Runs until the task has published once more, and returns what it published.
    credential::CredentialState next_publish() {
        // A fatal assertion cannot be used in a function that returns a value. On a timeout the
        // test is marked as failed and the state returned is the old one.
        EXPECT_TRUE(qelt_test::run_until(io, [&] { return published->has_changed(); }));
        // Marks the value as seen, so the next call waits for a further publication instead of
        // returning this one again.
        return published->borrow_and_update();
    }

    std::size_t count(const std::string& path) {
        std::size_t n = 0;
        for (const auto& request : plane.requests()) n += request.path == path;
        return n;
    }

    std::string token_for(std::string org = "org-1") {
        // The expiry is taken from the fake wall clock, 600 s ahead, so the token is valid in the
        // simulated year whatever the real date is.
        const auto exp = duration_cast<seconds>(clock->wall_now().time_since_epoch()).count() + 600;
        return signer.token(R"({"alg":"ES256","typ":"ulmex-device-membership+jwt","kid":"k1"})",
                            fmt::format(R"({{"exp":{},"iss":"iss","aud":"aud","sub":"d","org_id":"{}","iat":1,"jti":"j"}})", exp, org));
    }
};

}  // namespace

TEST_F(CredentialHolderTest, FetchesBothAtStartAndThenHourlyWithTheDeviceKey) {
    plane.on("GET", kCredentialPath, Reply::json(credential_reply()));
    plane.on("GET", kKeysPath, Reply::json(keys_reply()));
    start(client());
    auto state = next_publish();
    EXPECT_EQ(state.own_token, "tok-1");
    EXPECT_EQ(state.org_id, "org-1");
    EXPECT_TRUE(credential::verify_membership_credential(state, token_for(), clock->wall_now()));
    // This token has the same signer, kid, issuer and audience as the one above; the organisation
    // alone makes it fail.
    EXPECT_FALSE(credential::verify_membership_credential(state, token_for("org-2"), clock->wall_now()));
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The order is part of the behaviour: the credential is asked for first, and its answer can
    // make the request for the keys unnecessary.
    EXPECT_EQ(requests[0].path, kCredentialPath);
    EXPECT_EQ(requests[1].path, kKeysPath);
    for (const auto& request : requests) EXPECT_EQ(request.headers.get("Authorization"), "Bearer key-1");

    // The task must already be asleep. If the clock moved first, the sleep would start from the
    // later time and the next cycle would come later than the test expects.
    ASSERT_TRUE(qelt_test::run_until(io, [&] { return clock->pending_sleeps() == 1; }));
    // One second short of the hour nothing may be requested; the single second added below
    // completes 3600 s and starts the second cycle.
    clock->advance(seconds(3599));
    qelt_test::settle(io);
    EXPECT_EQ(plane.request_count(), 2u);
    clock->advance(seconds(1));
    next_publish();
    EXPECT_EQ(count(kCredentialPath), 2u);
    EXPECT_EQ(count(kKeysPath), 2u);
}

TEST_F(CredentialHolderTest, WithoutAnOrganisationNothingIsRequestedUntilAClientWithOneArrives) {
    // The task publishes an empty state at once, so readers get a value even though no request is
    // made.
    start(client(std::nullopt));
    auto state = next_publish();
    EXPECT_EQ(state.own_token, std::nullopt);
    EXPECT_EQ(state.org_id, std::nullopt);
    EXPECT_TRUE(state.keys->empty());
    clock->advance(hours(48));
    qelt_test::settle(io);
    EXPECT_EQ(plane.request_count(), 0u);

    plane.on("GET", kCredentialPath, Reply::json(credential_reply()));
    plane.on("GET", kKeysPath, Reply::json(keys_reply()));
    // The new client alone wakes the task; the clock is not advanced here.
    clients.send(client());
    state = next_publish();
    EXPECT_EQ(state.own_token, "tok-1");
    EXPECT_EQ(plane.request_count(), 2u);
}

TEST_F(CredentialHolderTest, ARefusalNamingTheOrganisationDropsEverythingAndPausesUntilTheClientChanges) {
    // The detail names the organisation in capitals and must still be recognised. That word is
    // what separates this refusal from the ones in the tests below.
    plane.on("GET", kCredentialPath, Reply::json(R"({"detail":"Device not in ORGANIZATION"})", 403));
    plane.on("GET", kKeysPath, Reply::json(keys_reply()));
    start(client());
    auto state = next_publish();
    EXPECT_EQ(state.own_token, std::nullopt);
    EXPECT_TRUE(state.keys->empty());
    // A valid reply for the keys is prepared, yet it is not asked for: this refusal of the
    // credential ends the cycle early.
    EXPECT_EQ(count(kKeysPath), 0u);
    clock->advance(hours(100));
    qelt_test::settle(io);
    EXPECT_EQ(plane.request_count(), 1u);
    // No timer is pending during the pause, so the passing of time cannot end it and the task
    // waits for a change of client.
    EXPECT_EQ(clock->pending_sleeps(), 0u);

    plane.on("GET", kCredentialPath, Reply::json(credential_reply()));
    clients.send(client());
    state = next_publish();
    EXPECT_EQ(state.own_token, "tok-1");
    EXPECT_EQ(count(kKeysPath), 1u);
}

TEST_F(CredentialHolderTest, AnotherRefusalDropsOnlyTheTokenAndWaitsADayBeforeAskingAgain) {
    // A body that is not JSON cannot name the organisation, so this 403 costs the device its token
    // but not its keys.
    plane.on("GET", kCredentialPath, Reply::text("not json", 403));
    plane.on("GET", kKeysPath, Reply::json(keys_reply()));
    start(client());
    auto state = next_publish();
    EXPECT_EQ(state.own_token, std::nullopt);
    EXPECT_EQ(state.keys->size(), 1u);
    // Hours 1 to 23 fetch the keys but skip the credential. Together with the first cycle that
    // makes 24 key requests against a single credential request.
    for (int hour = 1; hour < 24; ++hour) {
        ASSERT_TRUE(qelt_test::run_until(io, [&] { return clock->pending_sleeps() == 1; }));
        clock->advance(hours(1));
        next_publish();
    }
    EXPECT_EQ(count(kCredentialPath), 1u);
    EXPECT_EQ(count(kKeysPath), 24u);
    // The 24th hour completes the day since the refusal, and the credential is requested for the
    // second time.
    ASSERT_TRUE(qelt_test::run_until(io, [&] { return clock->pending_sleeps() == 1; }));
    clock->advance(hours(1));
    next_publish();
    EXPECT_EQ(count(kCredentialPath), 2u);
}

TEST_F(CredentialHolderTest, RefusalsWithoutTheOrganisationInTheirDetailStillFetchTheKeys) {
    plane.on("GET", kKeysPath, Reply::json(keys_reply()));
    // The first cycle succeeds, so there is a token for the first refusal below to take away.
    plane.on("GET", kCredentialPath, Reply::json(credential_reply()));
    start(client());
    next_publish();
    std::size_t keys_before = count(kKeysPath);
    // The cases are a detail that does not name the organisation, an empty body, an object without
    // a detail, and a detail that is null.
    for (const char* body : {R"({"detail":"device revoked"})", "", "{}", R"({"detail":null})"}) {
        plane.on("GET", kCredentialPath, Reply::json(body, 403));
        clients.send(client());
        auto state = next_publish();
        EXPECT_EQ(state.own_token, std::nullopt) << body;
        EXPECT_EQ(state.keys->size(), 1u) << body;
        // Raising the expected count by one each time shows that a cycle fetches the keys exactly
        // once, even though its credential was refused.
        EXPECT_EQ(count(kKeysPath), ++keys_before) << body;
    }
}

TEST_F(CredentialHolderTest, UnavailableAndFailingFetchesKeepTheLastGoodValues) {
    plane.on("GET", kCredentialPath, Reply::json(credential_reply()));
    plane.on("GET", kKeysPath, Reply::json(keys_reply()));
    start(client());
    next_publish();

    // Capturing starts after the good first cycle, so the log checks cover only the failing ones.
    qelt_test::LogCapture logs;
    plane.on("GET", kCredentialPath, Reply::empty(503));
    plane.on("GET", kKeysPath, Reply::empty(503));
    ASSERT_TRUE(qelt_test::run_until(io, [&] { return clock->pending_sleeps() == 1; }));
    clock->advance(hours(1));
    auto state = next_publish();
    EXPECT_EQ(state.own_token, "tok-1");
    EXPECT_EQ(state.keys->size(), 1u);
    // A 503 counts as temporary: the values stay and the task logs nothing about it, in contrast
    // to the 500 below, which keeps the values but warns once for each fetch.
    for (const auto& event : logs.events()) EXPECT_NE(event.target, "qelt_core::daemon::credential_holder") << event.message;

    plane.on("GET", kCredentialPath, Reply::text("oops", 500));
    plane.on("GET", kKeysPath, Reply::text("boom", 500));
    ASSERT_TRUE(qelt_test::run_until(io, [&] { return clock->pending_sleeps() == 1; }));
    clock->advance(hours(1));
    state = next_publish();
    EXPECT_EQ(state.own_token, "tok-1");
    EXPECT_EQ(state.keys->size(), 1u);
    const auto token_warning = logs.with_message("membership credential fetch failed; keeping current token",
                                                 "qelt_core::daemon::credential_holder");
    ASSERT_EQ(token_warning.size(), 1u);
    EXPECT_EQ(token_warning[0].field("error"), "control api: 500 oops");
    const auto keys_warning =
        logs.with_message("verification key fetch failed; keeping current keys", "qelt_core::daemon::credential_holder");
    ASSERT_EQ(keys_warning.size(), 1u);
    EXPECT_EQ(keys_warning[0].field("error"), "control api: 500 boom");
}

TEST_F(CredentialHolderTest, ExpiredOrUnreadableExpiriesAreNotPresented) {
    qelt_test::LogCapture logs;
    plane.on("GET", kCredentialPath, Reply::json(credential_reply("2029-12-31T23:59:59Z")));
    plane.on("GET", kKeysPath, Reply::json(keys_reply()));
    start(client());
    EXPECT_EQ(next_publish().own_token, std::nullopt);

    // A date that cannot be parsed is treated like an expired one, but is logged. The single
    // warning expected below shows that the merely expired credential did not cause it.
    plane.on("GET", kCredentialPath, Reply::json(credential_reply("tomorrow")));
    clients.send(client());
    EXPECT_EQ(next_publish().own_token, std::nullopt);
    const auto warning = logs.with_message("membership credential has an unparseable expiry; not presenting it");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_TRUE(warning[0].field("error").has_value());
}

TEST_F(CredentialHolderTest, ARefusalOfTheKeysDropsBothAndPauses) {
    qelt_test::LogCapture logs;
    // The credential is fetched successfully first and still has to go, because the refusal of the
    // keys that follows drops both.
    plane.on("GET", kCredentialPath, Reply::json(credential_reply()));
    plane.on("GET", kKeysPath, Reply::empty(403));
    start(client());
    auto state = next_publish();
    EXPECT_EQ(state.own_token, std::nullopt);
    EXPECT_TRUE(state.keys->empty());
    EXPECT_EQ(logs.with_message("organization verification keys refused (device revoked or de-listed); dropping keys "
                                "and pausing peer verification")
                  .size(),
              1u);
    clock->advance(hours(10));
    qelt_test::settle(io);
    // The two requests are the credential and the keys of the first cycle; ten hours add none, so
    // this refusal pauses the task as well.
    EXPECT_EQ(plane.request_count(), 2u);
}

TEST_F(CredentialHolderTest, AClientChangeKeepsThePublishedValueUntilTheNextCycleAndFetchesAtOnce) {
    plane.on("GET", kCredentialPath, Reply::json(credential_reply()));
    plane.on("GET", kKeysPath, Reply::json(keys_reply()));
    start(client());
    next_publish();
    Reply slow = Reply::json(R"({"credential":"tok-2","kid":"k1","expires_at":"2031-01-01T00:00:00Z"})");
    // The delay leaves a gap in which the request has arrived but its answer has not, and the old
    // state can be observed in that gap.
    slow.delay = milliseconds(200);
    plane.on("GET", kCredentialPath, slow);
    clients.send(client());
    // Requests one and two belong to the first cycle, so the third is the credential request of
    // the new client, still waiting for its slow reply.
    ASSERT_TRUE(qelt_test::run_until(io, [&] { return plane.request_count() >= 3; }));
    EXPECT_EQ(published->borrow().own_token, "tok-1");
    EXPECT_EQ(next_publish().own_token, "tok-2");
    EXPECT_EQ(plane.request_count(), 4u);
}

TEST_F(CredentialHolderTest, TheTaskEndsWhenTheClientWatchCloses) {
    start(client(std::nullopt));
    next_publish();
    clients.close();
    qelt_test::settle(io);
    // Closing the client watch ends the task, and with it goes the sender it owns, which the
    // receiver sees as a closed watch.
    EXPECT_TRUE(published->is_closed());
}
