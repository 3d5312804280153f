/*
 * Runs the enrolment, registration, activation and token polling calls against a fake control
 * plane, and compares both the results and the exact requests that were sent. A typical test
 * scripts replies with on or on_sequence, drives one asynchronous call to its end on the fixture's
 * io_context, and then reads plane.requests(). Polling tests also read the fake clock, whose list
 * of sleeps shows when each request was due. The fixture puts the fake server's address into
 * QELT_API_BASE before each test, so a test that needs another server must overwrite that variable
 * before it makes a client or starts a call.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "control/requests.hpp"
#include "json/json.hpp"
#include "onboard/device_facts.hpp"
#include "onboard/registration.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_control_plane.hpp"
#include "support/temp_dir.hpp"

namespace control = qelt_core::control;
namespace onboard = qelt_core::onboard;
using qelt_core::ErrorKind;
using qelt_test::FakeClock;
using qelt_test::FakeControlPlane;
using qelt_test::Reply;
using std::chrono::seconds;

namespace {

// The list is built in the clock's own duration type so that it compares directly with
// clock.sleeps(): secs({5, 10}) means a wait of five seconds followed by one of ten.
std::vector<FakeClock::Duration> secs(std::initializer_list<int> values) {
    std::vector<FakeClock::Duration> out;
    for (int v : values) out.push_back(seconds(v));
    return out;
}

// Nests the code as detail.error, the place where the poller looks for it; the doubled braces are
// fmt escapes for single ones. With the default status of 400 a plain "keep waiting" arrives as an
// HTTP error, so the poller has to read the body to tell it from a refusal.
Reply pending_reply(std::string code = "authorization_pending", unsigned status = 400) {
    return Reply::json(fmt::format(R"({{"detail":{{"error":"{}"}}}})", code), status);
}

// Gives each test its own server, directory and clock. The members are built before SetUp runs, so
// plane already has an address when it is put into the environment.
class EnrolmentTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    qelt_test::EnvGuard env;
    qelt_test::TempDir root;
    FakeControlPlane plane;
    // In automatic mode the polling loop passes through its waits without the test advancing the
    // time, which lets the 600 second limit be reached in one call.
    FakeClock clock{FakeClock::Mode::Automatic};

    // The added slash is part of the input: the registration test expects identity.api_url to
    // equal plane.api_base() without it, so the code under test has to trim it.
    void SetUp() override { env.set("QELT_API_BASE", plane.api_base() + "/"); }

    // With nullopt the client carries no credential of its own. Calls that need one, such as
    // mint_registration_key and register_headless, get it as an argument, so an Authorization
    // header seen in these tests comes from that argument.
    control::ControlClient anonymous() { return control::new_control_client(io.get_executor(), std::nullopt); }

    // The client is a local that outlives the whole polling run, because run_to_end finishes
    // before this returns. It is made here and not in SetUp, so a test can still change
    // QELT_API_BASE first. The interval is in seconds.
    qelt_core::Result<std::string> poll(std::uint64_t interval = 5) {
        auto client = anonymous();
        return qelt_test::run_to_end(io, onboard::poll_device_token(client, "dc-1", interval, clock));
    }
};

}  // namespace

TEST_F(EnrolmentTest, DeviceCodeRequestSendsAnEmptyObjectWithoutCredential) {
    plane.on("POST", "/auth/device/code",
             Reply::json(R"({"device_code":"dc","user_code":"ABCD","verification_uri":"https://v","expires_in":600})"));
    auto client = anonymous();
    auto grant = qelt_test::run_to_end(io, control::request_device_code(client));
    ASSERT_TRUE(grant) << grant.error().text();
    EXPECT_EQ(grant->user_code, "ABCD");
    // The reply has no interval member, and the grant must report that as nullopt instead of
    // filling in a number.
    EXPECT_EQ(grant->interval, std::nullopt);
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/auth/device/code");
    // A call without parameters still sends a JSON object, not an empty body, to go with its JSON
    // content type.
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].headers.contains("Authorization"));
}

TEST_F(EnrolmentTest, TokenPollingWaitsAnIntervalBeforeEachRequestAndSendsTheGrantBody) {
    plane.on_sequence("POST", "/auth/device/token", {pending_reply(), Reply::json(R"({"access_token":"at-1"})")});
    auto token = poll();
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token, "at-1");
    // Two requests with two waits prove that the wait comes first: 5 s, pending, 5 s, token. A
    // loop that asked before waiting would show a single sleep.
    EXPECT_EQ(clock.sleeps(), secs({5, 5}));
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Bodies are compared as text, so compact spacing and alphabetical key order are part of what
    // these tests fix.
    EXPECT_EQ(requests[0].body,
              R"({"device_code":"dc-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    EXPECT_FALSE(requests[0].headers.contains("Authorization"));
}

TEST_F(EnrolmentTest, SlowDownAndTooManyRequestsLengthenTheIntervalForGood) {
    plane.on_sequence("POST", "/auth/device/token",
                      {pending_reply("slow_down"), pending_reply("slow_down"), Reply::empty(429), pending_reply(),
                       Reply::json(R"({"access_token":"at"})")});
    ASSERT_TRUE(poll());
    // Traced by reply: wait 5, slow_down adds 5; wait 10, slow_down adds 5; wait 15, a bare 429
    // with no body adds 5 as well; wait 20, a plain pending leaves it alone; wait 20, token. If
    // pending reset the interval, the last entry would be 5.
    EXPECT_EQ(clock.sleeps(), secs({5, 10, 15, 20, 20}));
}

TEST_F(EnrolmentTest, PollingEndsWithTheTextOfEachRefusal) {
    struct Case {
        Reply reply;
        // An empty text marks the case of a success status without an access_token. There only the
        // error kind and the start of the message are compared.
        std::string text;
    };
    // Three entries are near misses of the pending reply: the code in another letter case, the
    // code at the top level instead of under detail, and a number as the error. They must end the
    // poll as ordinary API errors that show the status and the raw body; matching them loosely
    // would keep the loop waiting.
    const Case cases[] = {
        {pending_reply("access_denied"), "onboarding: authorization denied"},
        {pending_reply("expired_token"), "onboarding: device code expired"},
        {pending_reply("Authorization_Pending"), R"(control api: 400 {"detail":{"error":"Authorization_Pending"}})"},
        {Reply::json(R"({"error":"authorization_pending"})", 400), R"(control api: 400 {"error":"authorization_pending"})"},
        {Reply::json(R"({"detail":{"error":7}})", 400), R"(control api: 400 {"detail":{"error":7}})"},
        {Reply::text("gateway down", 502), "control api: 502 gateway down"},
        {Reply::json(R"({"token":"x"})"), ""},
    };
    for (const auto& c : cases) {
        // Setting the route again replaces the reply of the previous case, so each poll meets only
        // its own refusal.
        plane.on("POST", "/auth/device/token", c.reply);
        auto token = poll();
        ASSERT_FALSE(token);
        if (c.text.empty()) {
            EXPECT_EQ(token.error().kind(), ErrorKind::Http);
            EXPECT_TRUE(token.error().text().starts_with("http: error decoding response body"));
        } else {
            EXPECT_EQ(token.error().text(), c.text);
        }
    }
}

TEST_F(EnrolmentTest, PollingGivesUpAfterSixHundredSecondsButStillAsksAtExactlySixHundred) {
    // A reply set with on is repeated for every request, unlike on_sequence, so only the time
    // limit can end this poll.
    plane.on("POST", "/auth/device/token", pending_reply());
    // Each round checks the elapsed time, waits, and then asks, so the request that follows the
    // check at 600 goes out at 605. That makes 600 / 5 + 1 = 121 requests; a limit that already
    // failed at exactly 600 would give 120.
    auto token = poll(5);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), "onboarding: authorization timed out");
    // Checks at 0, 5, ..., 600 all pass (600 exactly still does); the check at 605 fails.
    EXPECT_EQ(plane.request_count(), 121u);
}

TEST_F(EnrolmentTest, AFailedTokenRequestEndsPollingAtOnce) {
    env.set("QELT_API_BASE", qelt_test::refused_url("/api/v1"));
    auto token = poll();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), ErrorKind::Http);
    // One sleep means one attempt. A refused connection brings no status or body to judge, so it
    // is not treated like a pending reply and is not retried.
    EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(EnrolmentTest, RegistrationSendsTheKeyTheNameAndNestedMetadataWithTheAccessToken) {
    plane.on("POST", "/devices/register-with-key",
             Reply::json(qelt_test::registration_reply_json("dev-9", "key-9", R"("org_id":"org-1","device_name":"server side")")));
    auto session = qelt_test::run_to_end(io, onboard::register_with_key("at-1", "rk-1", std::string("lab box")));
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->identity.device_id, "dev-9");
    EXPECT_EQ(session->identity.api_key, "key-9");
    EXPECT_EQ(session->identity.api_url, plane.api_base());
    // The reply calls the device "server side", but for this call the name the caller passed wins.
    // Enrolment does the opposite and prefers the name in the reply.
    EXPECT_EQ(session->identity.device_name, "lab box");
    EXPECT_EQ(session->identity.org_id, "org-1");
    // The transport and the routes carry the id assigned by the reply, which the caller did not
    // know when it made the request.
    EXPECT_EQ(session->transport.username, "dev-9");
    EXPECT_EQ(session->routes.inbox, "fleet/dev-9/inbox");
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer at-1");
    // This call nests the device facts under metadata, while enroll and register_headless send
    // them at the top level. The architecture and system are literals, so the test holds only
    // where the code reports x86_64 and Linux.
    EXPECT_EQ(requests[0].body,
              R"({"device_type":"other","metadata":{"agent_version":"2.0.0","arch":"x86_64","os":"Linux"},)"
              R"("name":"lab box","registration_key":"rk-1"})");
}

TEST_F(EnrolmentTest, RegistrationWithoutANameSendsTheDefaultNameAndAnEmptyNameAsGiven) {
    plane.on("POST", "/devices/register-with-key", Reply::json(qelt_test::registration_reply_json("d", "k")));
    auto unnamed = qelt_test::run_to_end(io, onboard::register_with_key("at", "rk", std::nullopt));
    ASSERT_TRUE(unnamed) << unnamed.error().text();
    const std::string default_name = onboard::make_default_device_name();
    EXPECT_EQ(unnamed->identity.device_name, default_name);
    // An empty string counts as a name that was given, so only nullopt brings in the default.
    auto empty = qelt_test::run_to_end(io, onboard::register_with_key("at", "rk", std::string()));
    ASSERT_TRUE(empty);
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto sent_name = [&](std::size_t i) {
        auto body = qelt_core::json::parse_json(requests[i].body);
        const auto* name = body ? body->find("name") : nullptr;
        return name && name->as_string() ? name->as_string()->str() : std::string("<none>");
    };
    EXPECT_EQ(sent_name(0), default_name);
    EXPECT_EQ(sent_name(1), "");
}

TEST_F(EnrolmentTest, RepliesWithoutConfigFailWithTheirCallsContext) {
    // A missing config and a null one must fail alike. The fragment brings its own leading comma,
    // so the empty variant still leaves valid JSON.
    for (const char* config : {"", R"(,"config":null)"}) {
        const std::string body = fmt::format(R"({{"device_id":"d","api_key":"k"{}}})", config);
        plane.on("POST", "/devices/register-with-key", Reply::json(body));
        plane.on("POST", "/devices/enroll", Reply::json(body));
        // The activation reply has no device_id, because there the caller supplies the id.
        plane.on("POST", "/agent/activate-with-key", Reply::json(fmt::format(R"({{"api_key":"k"{}}})", config)));
        EXPECT_EQ(qelt_test::run_to_end(io, onboard::register_with_key("at", "rk", std::nullopt)).error().text(),
                  "onboarding: Control returned no config blob on registration; cannot derive zenoh credentials");
        EXPECT_EQ(qelt_test::run_to_end(io, onboard::enroll(std::nullopt, "fk", root.path())).error().text(),
                  "onboarding: Control returned no config blob on enrollment; cannot derive zenoh credentials");
        EXPECT_EQ(qelt_test::run_to_end(io, onboard::activate_with_key("dev", "rk")).error().text(),
                  "onboarding: Control returned no config blob on activation; cannot derive zenoh credentials");
    }
}

TEST_F(EnrolmentTest, EnrolmentSendsTheMetadataAtTopLevelWithTheFleetKeyFromAFile) {
    // The stream is a temporary, so the file is closed and complete at the end of this statement.
    // The newline must be trimmed by the reader, since the header below is expected to end right
    // after the key.
    std::ofstream(root.path() / "fleet.key") << "fk-from-file\n";
    std::filesystem::create_directories(root.path() / "state");
    plane.on("POST", "/devices/enroll", Reply::json(qelt_test::registration_reply_json("dev-e", "key-e")));
    // The prefix "file:" turns the key argument into a path to read; without it, as with "fk" in
    // other tests, the argument is the key itself.
    auto session = qelt_test::run_to_end(io, onboard::enroll(std::string("edge-7"), "file:" + (root.path() / "fleet.key").string(),
                                                          root.path()));
    ASSERT_TRUE(session) << session.error().text();
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer fk-from-file");
    // Computed after the call from the same root, so the hash has to be stable between two
    // computations for the body to match.
    const std::string fingerprint = onboard::compute_machine_id_hash(root.path());
    EXPECT_EQ(requests[0].body,
              fmt::format(R"({{"agent_version":"2.0.0","arch":"x86_64","device_name":"edge-7","hostname":"{}",)"
                          R"("machine_id_hash":"{}","os":"Linux"}})",
                          onboard::system_host_name(), fingerprint));
    EXPECT_EQ(session->identity.device_name, "edge-7");
}

TEST_F(EnrolmentTest, EnrolmentKeepsTheControlPlanesNameUnlessItIsBlankOrUnknown) {
    struct Case {
        // A fragment of the reply and not a bare name, so an empty string means that the reply has
        // no device_name at all.
        std::string reply_name;
        std::string kept;
    };
    // The name in the reply wins only if it says something. Spaces alone, the filler word
    // "unknown" and a missing member all fall back to the name that was sent.
    const Case cases[] = {{R"("device_name":"named by control")", "named by control"},
                          {R"("device_name":"  ")", "sent"},
                          {R"("device_name":"unknown")", "sent"},
                          {"", "sent"}};
    for (const auto& c : cases) {
        plane.on("POST", "/devices/enroll", Reply::json(qelt_test::registration_reply_json("d", "k", c.reply_name)));
        auto session = qelt_test::run_to_end(io, onboard::enroll(std::string("sent"), "fk", root.path()));
        ASSERT_TRUE(session) << session.error().text();
        EXPECT_EQ(session->identity.device_name, c.kept) << c.reply_name;
    }
}

TEST_F(EnrolmentTest, FleetKeyFileErrorsComeBeforeAnyRequest) {
    auto session = qelt_test::run_to_end(io, onboard::enroll(std::nullopt, "file:" + (root.path() / "missing").string(), root.path()));
    ASSERT_FALSE(session);
    // A key file that cannot be read is reported as an onboarding error, not an Io one, and with
    // no request made nothing goes out under an unresolved key.
    EXPECT_EQ(session.error().kind(), ErrorKind::Onboarding);
    EXPECT_EQ(plane.request_count(), 0u);
}

TEST_F(EnrolmentTest, HeadlessRegistrationSendsTheRegistrationKeyAsCredential) {
    plane.on("POST", "/devices/headless/register-with-reg-key", Reply::json(qelt_test::registration_reply_json("dh", "kh")));
    auto client = anonymous();
    auto session = qelt_test::run_to_end(io, onboard::register_headless(client, "rk-h", std::string("h1"), root.path()));
    ASSERT_TRUE(session) << session.error().text();
    auto named = qelt_test::run_to_end(io, onboard::register_headless(client, "rk-h", std::string(), root.path()));
    ASSERT_TRUE(named);
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Here the registration key travels in the header and is absent from the body, whereas
    // register_with_key puts it in the body beside a separate access token.
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer rk-h");
    EXPECT_EQ(requests[0].body,
              fmt::format(R"({{"agent_version":"2.0.0","arch":"x86_64","device_name":"h1","device_type":"other",)"
                          R"("hostname":"{}","machine_id_hash":"{}","os":"Linux"}})",
                          onboard::system_host_name(), onboard::compute_machine_id_hash(root.path())));
    // An empty name is left out altogether here, while register_with_key sends it as an empty
    // string. The two calls must not share one rule for it.
    EXPECT_EQ(qelt_core::json::parse_json(requests[1].body)->find("device_name"), nullptr);
}

TEST_F(EnrolmentTest, ActivationKeepsTheGivenDeviceIdAndNoNameAndSendsNoCredential) {
    // The reply names no device, so the id in the session can only come from the argument. Its
    // empty username and password are accepted because both are empty.
    plane.on("POST", "/agent/activate-with-key",
             Reply::json(R"({"api_key":"ak","org_id":"o","config":{"schema_version":3,"transport":{"kind":"zenoh",)"
                         R"("endpoints":["tcp/h:7447"],"username":"","password":""}}})"));
    auto session = qelt_test::run_to_end(io, onboard::activate_with_key("dev-given", "rk-a"));
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->identity.device_id, "dev-given");
    EXPECT_EQ(session->identity.api_key, "ak");
    // Neither the caller nor the reply gives a name, and no default is put in its place.
    EXPECT_EQ(session->identity.device_name, std::nullopt);
    EXPECT_EQ(session->identity.org_id, "o");
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].headers.contains("Authorization"));
    EXPECT_EQ(requests[0].body, R"({"device_id":"dev-given","device_type":"edge_device","registration_key":"rk-a"})");
}

TEST_F(EnrolmentTest, RegistrationKeyMintingSendsItsTwoMembersWithTheAccessToken) {
    plane.on("POST", "/devices/registration-keys", Reply::json(R"({"registration_key":"minted"})"));
    auto client = anonymous();
    auto key = qelt_test::run_to_end(io, control::mint_registration_key(client, "at-m"));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, "minted");
    const auto requests = plane.requests();
    // Both members are fixed inside the call; the caller passes nothing but the client and the
    // token.
    EXPECT_EQ(requests[0].body, R"({"registration_source":"onboarding_wizard","ttl_hours":1})");
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer at-m");
}

TEST_F(EnrolmentTest, AGrantWithoutPauseIsPolledOncePerSecond) {
    plane.on_sequence("POST", "/auth/device/token", {pending_reply(), pending_reply(), Reply::json(R"({"access_token":"at"})")});
    // An interval of 0 is raised to one second. Taken literally, it would send the requests back
    // to back.
    ASSERT_TRUE(poll(0));
    EXPECT_EQ(clock.sleeps(), secs({1, 1, 1}));
}

TEST_F(EnrolmentTest, EnrolmentOverTlsTrustsTheEnvironmentsAuthorityAndRefusesADowngrade) {
    FakeControlPlane secure(qelt_test::FakeHttpServer::Options{.tls = true});
    env.set("QELT_API_BASE", secure.api_base());
    // The fake server's certificate comes from its own authority, so the variable has to name that
    // authority before the call opens a connection.
    env.set("SSL_CERT_FILE", secure.server().ca_file().string());
    secure.on("POST", "/devices/enroll", Reply::json(qelt_test::registration_reply_json("dev-t", "key-t")));
    auto session = qelt_test::run_to_end(io, onboard::enroll(std::string("box"), "fleet-1", root.path()));
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->identity.device_id, "dev-t");

    // The same enrolment redirected to plain http would send the fleet key and get the
    // device key back in the clear.
    secure.on("POST", "/devices/enroll", Reply::redirect(plane.api_base() + "/devices/enroll", 307));
    // The plain server is ready to accept the enrolment, so a client that followed the redirect
    // would succeed and fail the check below. The request count of 0 also shows that nothing was
    // sent to it before the refusal.
    plane.on("POST", "/devices/enroll", Reply::json(qelt_test::registration_reply_json("dev-x", "key-x")));
    auto downgraded = qelt_test::run_to_end(io, onboard::enroll(std::string("box"), "fleet-1", root.path()));
    ASSERT_FALSE(downgraded);
    EXPECT_NE(downgraded.error().text().find("refused redirect to " + plane.api_base() + "/devices/enroll"),
              std::string::npos)
        << downgraded.error().text();
    EXPECT_EQ(plane.request_count(), 0u);
}
