/*
 * Drives the control client and the version check against a fake control plane and checks both
 * sides of each exchange: the result handed to the caller and the request that the server
 * recorded. A test first sets the replies for its routes, then builds a client from an identity,
 * runs one coroutine to its end on the fixture's io_context, and finally looks at the result and
 * the requests. Tests that need another origin, TLS or a separate request count start servers of
 * their own. Errors are told apart by kind: ControlApi for a refusing status, Http for transport
 * and decoding trouble, NotOnboarded for a missing identity.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "control/client.hpp"
#include "control/requests.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/log_capture.hpp"
#include "update/version_check.hpp"

namespace control = qelt_core::control;
namespace update = qelt_core::update;
using qelt_core::ErrorKind;
using qelt_core::session::Identity;
using qelt_test::FakeControlPlane;
using qelt_test::Reply;

namespace {

// The defaults fit the routes and headers expected below: "dev-1" gives the path /agent/dev-1 and
// "key-1" the header "Bearer key-1".
Identity identity_for(std::string api_url, std::string device_id = "dev-1", std::string api_key = "key-1") {
    Identity identity;
    identity.device_id = std::move(device_id);
    identity.api_key = std::move(api_key);
    identity.api_url = std::move(api_url);
    return identity;
}

// The headers that the program itself adds; curl's own (Host, Accept, lengths) are not ours.
std::vector<std::string> program_headers(const qelt_test::RecordedRequest& request) {
    // A header that was sent twice is listed twice, so comparing the result with a one-element
    // list also rules out duplicates. Names are matched without regard to case but listed in the
    // spelling used here.
    std::vector<std::string> names;
    for (const auto& header : request.headers) {
        for (const char* ours : {"Authorization", "Content-Type", "User-Agent"}) {
            if (qelt_core::transport::http::iequals(header.name, ours)) names.push_back(ours);
        }
    }
    return names;
}

// GoogleTest builds a new fixture for each test, so a test starts with its own context and its own
// fake control plane. Within one test the plane keeps its recorded requests across calls, which
// matters wherever they are counted.
class ControlClientTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    qelt_test::EnvGuard env;
    FakeControlPlane plane;

    control::ControlClient device_client(std::string device_id = "dev-1") {
        return control::new_control_client(io.get_executor(), identity_for(plane.api_base(), std::move(device_id)));
    }
    // Without an identity there is neither a device id for the path nor a key for the header, so
    // device calls end in "not onboarded".
    control::ControlClient anonymous_client() { return control::new_control_client(io.get_executor(), std::nullopt); }
};

}  // namespace

TEST_F(ControlClientTest, BaseUrlComesFromTheIdentityAsStoredElseFromTheEnvironmentWithoutTrailingSlashes) {
    struct Case {
        std::optional<std::string> identity_url;
        std::optional<std::string> env_base;
        std::string base;
    };
    // The identity's URL wins over the environment and keeps its trailing slash. The environment's
    // value loses both of its slashes, and an empty value counts as unset and gives the built-in
    // base.
    const Case cases[] = {
        {"https://a.example/api/v1/", "https://env.example/api/v1", "https://a.example/api/v1/"},
        {std::nullopt, "https://env.example/api/v1//", "https://env.example/api/v1"},
        {std::nullopt, "", "https://control.quorvane.example/api/v1"},
        {std::nullopt, std::nullopt, "https://control.quorvane.example/api/v1"},
    };
    for (const auto& c : cases) {
        env.put("QELT_API_BASE", c.env_base);
        std::optional<Identity> identity;
        if (c.identity_url) identity = identity_for(*c.identity_url);
        EXPECT_EQ(control::new_control_client(io.get_executor(), identity).base_url(), c.base);
    }
}

TEST_F(ControlClientTest, AgentUrlsEncodeTheDeviceIdAsOneSegment) {
    struct Case {
        std::string device_id;
        std::string suffix;
        std::string url;
    };
    // Encoding works on UTF-8 bytes: "é" is C3 A9 and becomes %C3%A9, and the slash in "a b/c"
    // becomes %2F so that the id stays one path segment. The suffix is appended as it stands, with
    // its own slash as a separator.
    const Case cases[] = {
        {"dev-1", "", "https://c.example/api/v1/agent/dev-1"},
        {"a b/c", "", "https://c.example/api/v1/agent/a%20b%2Fc"},
        {"é?#", "/status", "https://c.example/api/v1/agent/%C3%A9%3F%23/status"},
        {"..", "/available-models", "https://c.example/api/v1/agent/../available-models"},
    };
    for (const auto& c : cases) {
        auto client = control::new_control_client(io.get_executor(), identity_for("https://c.example/api/v1", c.device_id));
        EXPECT_EQ(control::build_agent_url(client, c.suffix).value(), c.url);
    }
    EXPECT_EQ(control::build_agent_url(anonymous_client(), "/x").error().kind(), ErrorKind::NotOnboarded);
    // A refused authorisation must leave the request as it was, with no header half added.
    qelt_core::transport::http::Request request;
    EXPECT_EQ(control::authorize_request(anonymous_client(), request).error().text(), "not onboarded");
    EXPECT_TRUE(request.headers.empty());
}

TEST_F(ControlClientTest, RefusedRepliesCarryTheirStatusAndBodyUnchanged) {
    struct Case {
        Reply reply;
        std::string text;
    };
    // An empty body still leaves the space after the status, and white space in a body is not
    // trimmed. Bytes that are not valid UTF-8 are the exception to "unchanged": FF and FE each
    // become the replacement character, EF BF BD.
    const Case cases[] = {
        {Reply::text("boom", 500), "control api: 500 boom"},
        {Reply::empty(500), "control api: 500 "},
        {Reply::text(" spaced \n", 404), "control api: 404  spaced \n"},
        {Reply::text("bad \xff\xfe end", 502), "control api: 502 bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {Reply::json(R"({"detail":"nope"})", 403), R"(control api: 403 {"detail":"nope"})"},
    };
    for (const auto& c : cases) {
        // Setting the same route again replaces its reply, so each row gets its own answer from
        // the one plane.
        plane.on("GET", "/agent/dev-1/available-models", c.reply);
        auto client = device_client();
        auto listing = qelt_test::run_to_end(io, control::fetch_available_models(client));
        ASSERT_FALSE(listing);
        EXPECT_EQ(listing.error().kind(), ErrorKind::ControlApi);
        EXPECT_EQ(listing.error().text(), c.text);
    }
}

TEST_F(ControlClientTest, ARefusedBodyThatBreaksOffCountsAsEmpty) {
    Reply reply = Reply::text(std::string(1000, 'x'), 500);
    // The connection closes long before the 1000 bytes are through. The error still reports the
    // status 500, and the part of the body that did arrive is left out instead of being shown as
    // if it were whole.
    reply.close_after = 10;
    plane.on("GET", "/agent/dev-1/available-models", reply);
    auto client = device_client();
    auto listing = qelt_test::run_to_end(io, control::fetch_available_models(client));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().text(), "control api: 500 ");
}

TEST_F(ControlClientTest, CatalogIsAnAuthorisedGetOfTheDeviceListing) {
    // The route is registered in encoded form, so the device id "dev 1" finds it only if the
    // client sends %20. The unknown key "extra" in the model must not stop the listing from being
    // read.
    plane.on("GET", "/agent/dev%201/available-models",
             Reply::json(R"({"models":[{"model_id":"m1","display_name":"M","model_type":"language_models",)"
                         R"("size_bytes":12,"filename_on_server":"m1.gguf","extra":true}]})"));
    auto client = device_client("dev 1");
    auto listing = qelt_test::run_to_end(io, control::fetch_available_models(client));
    ASSERT_TRUE(listing) << listing.error().text();
    ASSERT_EQ(listing->models.size(), 1u);
    EXPECT_EQ(listing->models[0].filename_on_server, "m1.gguf");
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer key-1");
    // The one-element list also shows that a GET without a body carries neither a Content-Type nor
    // a User-Agent set by the program.
    EXPECT_EQ(program_headers(requests[0]), std::vector<std::string>{"Authorization"});
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(ControlClientTest, CatalogBodiesThatAreNotAListingAreDecodingErrors) {
    // The status is a success in all three cases, so the fault lies in the body and the kind is
    // Http, not ControlApi. A missing list and a null list are both refused, while the empty list
    // further down is a valid answer.
    for (const char* body : {R"({})", "not json", R"({"models":null})"}) {
        plane.on("GET", "/agent/dev-1/available-models", Reply::json(body));
        auto client = device_client();
        auto listing = qelt_test::run_to_end(io, control::fetch_available_models(client));
        ASSERT_FALSE(listing) << body;
        EXPECT_EQ(listing.error().kind(), ErrorKind::Http);
        EXPECT_TRUE(listing.error().text().starts_with("http: error decoding response body")) << listing.error().text();
    }
    plane.on("GET", "/agent/dev-1/available-models", Reply::json(R"({"models":[]})"));
    auto client = device_client();
    EXPECT_TRUE(qelt_test::run_to_end(io, control::fetch_available_models(client))->models.empty());
}

TEST_F(ControlClientTest, DeviceCallsWithoutIdentitySendNothing) {
    auto client = anonymous_client();
    EXPECT_EQ(qelt_test::run_to_end(io, control::fetch_available_models(client)).error().text(), "not onboarded");
    EXPECT_EQ(qelt_test::run_to_end(io, control::deregister_device(client)).error().text(), "not onboarded");
    EXPECT_EQ(qelt_test::run_to_end(io, control::mark_device_offline(client)).error().text(), "not onboarded");
    EXPECT_EQ(plane.request_count(), 0u);
}

// 401 and 404 count as success here, although other calls turn a refusing status into an error. A
// 403 or 500 goes back to the caller with its body.
TEST_F(ControlClientTest, DeregistrationAcceptsSuccessUnauthorisedAndNotFoundAndRefusesTheRestAtOnce) {
    struct Case {
        unsigned status;
        bool ok;
    };
    for (const Case& c : {Case{204, true}, Case{200, true}, Case{401, true}, Case{404, true}, Case{403, false},
                          Case{500, false}}) {
        // Each status gets its own plane, so the request count below belongs to this row alone.
        FakeControlPlane fresh;
        fresh.on("DELETE", "/agent/dev-1", Reply::text("reason", c.status));
        auto client = control::new_control_client(io.get_executor(), identity_for(fresh.api_base()));
        auto result = qelt_test::run_to_end(io, control::deregister_device(client));
        EXPECT_EQ(result.has_value(), c.ok) << c.status;
        if (!c.ok) {
            EXPECT_EQ(result.error().text(), fmt::format("control api: {} reason", c.status));
        }
        const auto requests = fresh.requests();
        // Exactly one request is expected even for 500: a reply of whatever status settles the
        // matter, and the second attempt is kept for the case where no reply came.
        ASSERT_EQ(requests.size(), 1u) << c.status;
        EXPECT_EQ(requests[0].method, "DELETE");
        EXPECT_EQ(requests[0].path, "/agent/dev-1");
        EXPECT_EQ(requests[0].body, "");
        EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer key-1");
        EXPECT_FALSE(requests[0].headers.contains("Content-Type"));
    }
}

TEST_F(ControlClientTest, DeregistrationRetriesOnceAtOnceWhenNoReplyCame) {
    qelt_test::LogCapture logs;
    // Nothing answers at this address, so both attempts fail without a status and the final error
    // is of kind Http.
    auto client = control::new_control_client(io.get_executor(), identity_for(qelt_test::refused_url("/api/v1")));
    auto result = qelt_test::run_to_end(io, control::deregister_device(client));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Http);
    // One warning means one retry: the first failure is logged with its error text, and the second
    // is returned to the caller instead of being logged as another retry.
    const auto warnings = logs.with_message("deregister failed; retrying once", "qelt_core::control");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].field("error")->starts_with("http: ")) << *warnings[0].field("error");
}

TEST_F(ControlClientTest, VersionCheckComparesNumbersAndSendsNoKey) {
    struct Case {
        std::string latest;
        std::optional<std::string> newer;
    };
    // The agent's own version is 2.0.0, as its status message shows. Parts are compared as
    // numbers, so 10.0.0 is newer although "10" sorts before "2" as text. A leading "v" is ignored
    // in the comparison but kept in the result, "2.0.0-rc1" does not count as newer, and an empty
    // version means no update.
    const Case cases[] = {
        {"2.0.1", "2.0.1"}, {"2.0.0", std::nullopt}, {"1.9.9", std::nullopt}, {"", std::nullopt},
        {"v2.1", "v2.1"},   {"2.0.0-rc1", std::nullopt}, {"10.0.0", "10.0.0"},
    };
    for (const auto& c : cases) {
        plane.on("GET", "/devices/agent/latest-version", Reply::json(fmt::format(R"({{"latest_version":"{}"}})", c.latest)));
        auto client = device_client();
        auto newer = qelt_test::run_to_end(io, update::check_latest_version(client));
        ASSERT_TRUE(newer) << newer.error().text();
        EXPECT_EQ(*newer, c.newer) << c.latest;
    }
    // The client does have a key, so its absence from these requests is the version check's doing.
    // The loop runs over the requests of all rows.
    for (const auto& request : plane.requests()) EXPECT_FALSE(request.headers.contains("Authorization"));
}

TEST_F(ControlClientTest, VersionCheckUrlComesFromTheEnvironmentWithoutTrailingSlash) {
    // This route is set on the server itself, outside the API base that plane.on adds. The two
    // routes offer different versions, 3.0.0 and 4.0.0, so the result tells which one was asked.
    plane.server().on("GET", "/custom/latest", Reply::json(R"({"latest_version":"3.0.0"})"));
    plane.on("GET", "/devices/agent/latest-version", Reply::json(R"({"latest_version":"4.0.0"})"));
    auto client = device_client();
    // The trailing slash must be dropped, or the request would miss the route /custom/latest.
    env.set("QELT_VERSION_CHECK_URL", plane.server().url("/custom/latest/"));
    EXPECT_EQ(qelt_test::run_to_end(io, update::check_latest_version(client)).value(), "3.0.0");
    // An empty variable counts as unset, and the same client goes back to its own base URL, so the
    // variable is read at each check.
    env.set("QELT_VERSION_CHECK_URL", "");
    EXPECT_EQ(qelt_test::run_to_end(io, update::check_latest_version(client)).value(), "4.0.0");
}

TEST_F(ControlClientTest, OfflineMarkingPutsTheLifecycleMessageWithTheDeviceKey) {
    plane.on("PUT", "/agent/dev-1/status", Reply::text("ignored body", 200));
    auto client = device_client();
    ASSERT_TRUE(qelt_test::run_to_end(io, control::mark_device_offline(client)));
    const auto requests = plane.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body is compared as text, so the order of its keys is fixed along with their values.
    EXPECT_EQ(requests[0].body, R"({"status":"offline","agent_version":"2.0.0"})");
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer key-1");
    EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");

    // On success the reply's body was ignored, but on a refusing status it becomes part of the
    // error.
    plane.on("PUT", "/agent/dev-1/status", Reply::text("down", 500));
    EXPECT_EQ(qelt_test::run_to_end(io, control::mark_device_offline(client)).error().text(), "control api: 500 down");
}

TEST_F(ControlClientTest, ControlRequestsWorkOverTls) {
    FakeControlPlane tls_plane(qelt_test::FakeHttpServer::Options{.tls = true});
    tls_plane.on("GET", "/agent/dev-1/available-models", Reply::json(R"({"models":[]})"));
    qelt_core::transport::http::ClientOptions options;
    // The client is given the fake server's own CA file, because the certificate is not issued by
    // an authority that a system would normally know.
    options.extra_ca_file = tls_plane.server().ca_file();
    auto client = control::new_control_client(io.get_executor(), identity_for(tls_plane.api_base()), options);
    auto listing = qelt_test::run_to_end(io, control::fetch_available_models(client));
    EXPECT_TRUE(listing) << listing.error().text();
}

TEST_F(ControlClientTest, AReplyBodyOverTheCapIsRefusedNotCut) {
    // A listing that is valid JSON up to the cap: cut there it would read as broken JSON.
    const std::size_t cap = control::kControlReplyBodyLimit;
    // The spaces are legal JSON white space inside an empty array. With 11 bytes before them and 2
    // after, the body is 13 bytes over the cap.
    std::string big = R"({"models":[)" + std::string(cap, ' ') + "]}";
    plane.on("GET", "/agent/dev-1/available-models", Reply::json(big));
    auto client = device_client();
    auto listing = qelt_test::run_to_end(io, control::fetch_available_models(client));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().kind(), ErrorKind::Http);
    EXPECT_EQ(listing.error().text(), "http: reply body larger than 16 MiB");

    // A body of exactly the cap still reads.
    std::string exact = R"({"models":[)";
    // Here the padding makes room for the 11 bytes of the opening and the 2 of the ending, so the
    // length is the cap itself. Together with the body above this fixes the limit as inclusive.
    exact += std::string(cap - exact.size() - 2, ' ') + "]}";
    plane.on("GET", "/agent/dev-1/available-models", Reply::json(exact));
    auto fits = qelt_test::run_to_end(io, control::fetch_available_models(client));
    EXPECT_TRUE(fits) << fits.error().text();
}

TEST_F(ControlClientTest, ARefusedBodyShowsAtMostSixtyFourKibibytesMarkedAsCut) {
    const std::size_t shown = control::kShownErrorBodyLimit;
    struct Case {
        std::string body;
        std::string text;
    };
    // A body of exactly 65536 bytes is shown whole and without the mark. In the last row the first
    // byte of "é" is the 65536th and its second byte falls outside, so the text stops after 65535
    // bytes. The 8 MiB body stays below the 16 MiB reply cap, which is why it is shortened for
    // display and not refused as too large.
    const Case cases[] = {
        {std::string(shown, 'e'), "control api: 500 " + std::string(shown, 'e')},
        {std::string(8u << 20, 'e'), "control api: 500 " + std::string(shown, 'e') + "… [cut at 64 KiB]"},
        // A two-byte character across the cut is left out whole rather than split.
        {std::string(shown - 1, 'e') + "\xC3\xA9" + std::string(10, 'e'),
         "control api: 500 " + std::string(shown - 1, 'e') + "… [cut at 64 KiB]"},
    };
    for (const auto& c : cases) {
        plane.on("GET", "/agent/dev-1/available-models", Reply::text(c.body, 500));
        auto client = device_client();
        auto listing = qelt_test::run_to_end(io, control::fetch_available_models(client));
        ASSERT_FALSE(listing);
        EXPECT_EQ(listing.error().kind(), ErrorKind::ControlApi);
        EXPECT_EQ(listing.error().text().size(), c.text.size());
        // Comparing inside EXPECT_TRUE and printing just 40 characters keeps a failure from
        // filling the output with two 64 KiB strings.
        EXPECT_TRUE(listing.error().text() == c.text) << listing.error().text().substr(0, 40);
    }
}

TEST_F(ControlClientTest, ControlCallsFollowNoRedirectToAnotherOrigin) {
    // The second server listens on another port, which makes it another origin. Both of its routes
    // would answer with success, so a client that followed the redirect would pass the call and
    // raise the request count.
    qelt_test::FakeHttpServer elsewhere;
    elsewhere.on("PUT", "/status", Reply::empty(204));
    elsewhere.on("GET", "/models", Reply::json(R"({"models":[]})"));
    // 308 keeps the method and body of the PUT, so following it would repeat the status message at
    // the other server. The 302 covers the plain GET.
    plane.on("PUT", "/agent/dev-1/status", Reply::redirect(elsewhere.url("/status"), 308));
    plane.on("GET", "/agent/dev-1/available-models", Reply::redirect(elsewhere.url("/models"), 302));
    auto client = device_client();
    auto marked = qelt_test::run_to_end(io, control::mark_device_offline(client));
    ASSERT_FALSE(marked);
    EXPECT_NE(marked.error().text().find("refused redirect to " + elsewhere.url("/status")), std::string::npos)
        << marked.error().text();
    auto listing = qelt_test::run_to_end(io, control::fetch_available_models(client));
    ASSERT_FALSE(listing);
    EXPECT_NE(listing.error().text().find("refused redirect to " + elsewhere.url("/models") + " (another origin)"),
              std::string::npos)
        << listing.error().text();
    // The error text alone could come after a request was sent; the count shows that the other
    // origin was not contacted.
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // Within its own origin the control plane may still move a resource.
    plane.on("GET", "/agent/dev-1/available-models", Reply::redirect(plane.api_base() + "/v2-models", 307));
    // The target lies under the plane's own API base, so scheme, host and port stay the same and
    // the client follows the 307 to the listing.
    plane.on("GET", "/v2-models", Reply::json(R"({"models":[]})"));
    auto moved = qelt_test::run_to_end(io, control::fetch_available_models(client));
    EXPECT_TRUE(moved) << moved.error().text();
}
