/*
 * Follows a session through its file and back: saving, loading, removing, importing an older file
 * and building one from a registration reply. parse_session_value picks the current shape by
 * schema_version 3 or a legacy shape by version 2.1, and both end in the same Session type. Most
 * failures are compared by their full text, so the order in which fields are checked is part of
 * the behaviour held here. Loading has three outcomes that callers must keep apart: a session, no
 * session, and an error.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include "json/json.hpp"
#include "onboard/session_build.hpp"
#include "onboard/session_file.hpp"
#include "support/env_guard.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace onboard = qelt_core::onboard;
namespace fs = std::filesystem;
using qelt_core::ErrorKind;
using qelt_test::read_file;
using qelt_test::write_file;

namespace {

// Parses JSON text for the functions that take a parsed value, and moves the value out of the
// result. Malformed test input is reported together with its text.
qelt_core::json::Value doc(std::string_view text) {
    auto value = qelt_core::json::parse_json(text);
    EXPECT_TRUE(value) << text;
    return std::move(*value);
}

// A bare member without outer braces, to be spliced into a larger object; kZenoh below is a whole
// object and goes in as a value.
constexpr const char* kIdentity = R"("identity":{"device_id":"d1","api_key":"k1","api_url":"https://c/api/v1"})";

// rest lands inside the outer object after transport, so it must bring its own comma, as in
// ,"routes":7.
std::string current(std::string_view transport, std::string_view rest = "") {
    return fmt::format(R"({{"schema_version":3,{},"transport":{}{}}})", kIdentity, transport, rest);
}

constexpr const char* kZenoh = R"({"kind":"zenoh","endpoints":["tcp/a:7447"],"username":"u","password":"p"})";

qelt_core::session::Session sample_session() {
    qelt_core::session::Identity identity;
    identity.device_id = "dev-1";
    identity.api_key = "key-1";
    identity.api_url = "https://c.example/api/v1";
    identity.org_id = "org-1";
    qelt_core::session::TransportConfig transport;
    transport.kind = "zenoh";
    transport.endpoints = {"tls/r:7448"};
    transport.username = "dev-1";
    transport.password = "secret";
    auto session = onboard::new_session(identity, transport);
    // The other routes stay unset, as does the device name, which lets the saved file show that
    // unset members are left out.
    session.routes.logs = "custom/logs";
    // A fixed time replaces whatever new_session set, because the saved file is compared byte for
    // byte.
    session.created_unix = 1700000000;
    return session;
}

}  // namespace

TEST(SessionFile, IsWrittenOwnerOnlyWithItsKeysInOrderAndReadsBack) {
    qelt_test::TempDir root;
    const auto session = sample_session();
    ASSERT_TRUE(onboard::save_session(root.path(), session));
    const auto path = root.path() / "session.json";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits. Owner-only access matters because the file holds the API
    // key and the transport password as plain text.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The exact text fixes a two-space indent, keys in their set order instead of alphabetical
    // order, and no newline at the end.
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"schema_version\": 3,\n"
              "  \"identity\": {\n"
              "    \"device_id\": \"dev-1\",\n"
              "    \"api_key\": \"key-1\",\n"
              "    \"api_url\": \"https://c.example/api/v1\",\n"
              "    \"org_id\": \"org-1\"\n"
              "  },\n"
              "  \"transport\": {\n"
              "    \"kind\": \"zenoh\",\n"
              "    \"endpoints\": [\n"
              "      \"tls/r:7448\"\n"
              "    ],\n"
              "    \"username\": \"dev-1\",\n"
              "    \"password\": \"secret\"\n"
              "  },\n"
              "  \"routes\": {\n"
              "    \"logs\": \"custom/logs\"\n"
              "  },\n"
              "  \"created_unix\": 1700000000\n"
              "}");
    auto loaded = onboard::load_session(root.path());
    ASSERT_TRUE(loaded) << loaded.error().text();
    // There are two layers to check: the result tells whether loading worked, the optional whether
    // there was a file.
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->identity.device_id, "dev-1");
    EXPECT_EQ((*loaded)->routes.logs, "custom/logs");
    EXPECT_EQ((*loaded)->created_unix, 1700000000u);
}

TEST(SessionFile, MissingFileIsNoSessionAndOtherFailuresAreErrors) {
    qelt_test::TempDir root;
    auto none = onboard::load_session(root.path());
    // A missing file is a success with an empty optional, so a device that was never enrolled is
    // not an error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    write_file(root.path() / "session.json", "{not json");
    EXPECT_EQ(onboard::load_session(root.path()).error().kind(), ErrorKind::Json);

    auto two = sample_session();
    // Saving writes the version it is given without checking it, so the refusal comes only when
    // the file is loaded.
    two.schema_version = 2;
    ASSERT_TRUE(onboard::save_session(root.path(), two));
    EXPECT_EQ(onboard::load_session(root.path()).error().text(), "unsupported session schema: 2");

    fs::remove(root.path() / "session.json");
    // A directory of that name exists but cannot be read as a file. It must give an Io error and
    // not pass for a missing session.
    fs::create_directory(root.path() / "session.json");
    EXPECT_EQ(onboard::load_session(root.path()).error().kind(), ErrorKind::Io);
}

TEST(SessionFile, ATopLevelDeviceNameMovesIntoTheIdentityAndIsNotWrittenAgain) {
    qelt_test::TempDir root;
    write_file(root.path() / "session.json",
               R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u"},)"
               R"("transport":{"kind":"zenoh","endpoints":[],"username":"","password":""},"device_name":"old-top","created_unix":5})");
    auto loaded = onboard::load_session(root.path());
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().text());
    // The file has device_name beside identity and not inside it, yet the loaded session offers it
    // in the usual place.
    EXPECT_EQ((*loaded)->identity.device_name, "old-top");
    ASSERT_TRUE(onboard::save_session(root.path(), **loaded));
    const std::string written = read_file(root.path() / "session.json");
    EXPECT_NE(written.find("\"device_name\": \"old-top\""), std::string::npos);
    // When the first and the last match are at the same position, the key occurs exactly once. The
    // next check, that it comes before transport, places it inside identity.
    EXPECT_EQ(written.find("\"device_name\""), written.rfind("\"device_name\""));
    EXPECT_LT(written.find("\"device_name\""), written.find("\"transport\""));
}

TEST(SessionFile, AFailedSaveIsAnIoErrorAndLeavesNoTemporaryFile) {
    qelt_test::TempDir dir;
    // session.json taken by a directory: the final rename fails whoever runs the test.
    fs::create_directories(dir.path() / "session.json" / "keep");
    auto saved = onboard::save_session(dir.path(), sample_session());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
    // The failed save must leave what was in its way untouched, contents included.
    EXPECT_TRUE(fs::exists(dir.path() / "session.json" / "keep"));
    std::size_t entries = 0;
    // Saving goes through a temporary file that is renamed into place. Listing the whole directory
    // catches a leftover under any name.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "session.json");
    }
    EXPECT_EQ(entries, 1u);
}

TEST(SessionFile, RemovingIsIdempotent) {
    qelt_test::TempDir root;
    ASSERT_TRUE(onboard::save_session(root.path(), sample_session()));
    EXPECT_TRUE(onboard::remove_session(root.path()));
    EXPECT_FALSE(fs::exists(root.path() / "session.json"));
    // The file is already gone here, and that still counts as success, so a cleanup can be
    // repeated.
    EXPECT_TRUE(onboard::remove_session(root.path()));
}

TEST(SessionDocument, CurrentShapeChecksItsTransportAndRoutes) {
    struct Case {
        std::string document;
        std::string error;  // empty: accepted
    };
    // Two empty credentials are accepted as a pair, but one without the other is refused, and a
    // missing username is an error where an empty one is not. An identity that is not an object is
    // read as one without members, and an empty api_key counts as missing. Identity is checked
    // before transport: the case with an empty transport object and no identity complains about
    // the identity. A version held as the string "3" is not the number 3, and the message keeps
    // its quotes to show that.
    const Case cases[] = {
        {current(kZenoh), ""},
        {current(R"({"kind":"zenoh","endpoints":[],"username":"","password":""})"), ""},
        {current(R"({"kind":"zenoh","endpoints":[],"username":"u","password":""})"),
         "onboarding: incomplete transport credentials: both username and password are required"},
        {current(R"({"kind":"mqtt","endpoints":[],"username":"","password":""})"), "onboarding: unsupported transport kind: mqtt"},
        {current(R"({"kind":"zenoh","endpoints":[]})"), "onboarding: invalid transport: missing field `username`"},
        {current(kZenoh, R"(,"routes":7)"), "onboarding: invalid routes: invalid type: integer `7`, expected struct Routes"},
        {fmt::format(R"({{"schema_version":3,{}}})", kIdentity), "onboarding: missing transport"},
        {R"({"schema_version":3,"transport":{}})", "onboarding: missing identity"},
        {R"({"schema_version":3,"identity":"x"})", "onboarding: missing identity.device_id"},
        {R"({"schema_version":3,"identity":{"device_id":"d","api_key":""}})", "onboarding: missing identity.api_key"},
        {R"({"schema_version":2})", "unsupported session schema: 2"},
        {R"({"schema_version":"3"})", "unsupported session schema: \"3\""},
        {R"({"version":"1.0"})", "unsupported session schema: 1.0"},
        {R"({"other":1})", "unsupported session schema: no schema_version"},
        {R"([1])", "unsupported session schema: not a JSON object"},
    };
    for (const auto& c : cases) {
        auto session = onboard::parse_session_value(doc(c.document));
        if (c.error.empty()) {
            EXPECT_TRUE(session) << c.document << ": " << session.error().text();
        } else {
            ASSERT_FALSE(session) << c.document;
            EXPECT_EQ(session.error().text(), c.error) << c.document;
        }
    }
    auto without_routes = onboard::parse_session_value(doc(current(kZenoh)));
    ASSERT_TRUE(without_routes);
    // Leaving routes out equals a default Routes value, whereas routes of the wrong type is an
    // error.
    EXPECT_EQ(without_routes->routes, qelt_core::session::Routes{});
    EXPECT_EQ(without_routes->schema_version, 3u);
}

TEST(SessionDocument, IdentityDropsUnknownOrEmptyNamesAndOrganisations) {
    auto session = onboard::parse_session_value(doc(fmt::format(
        R"({{"schema_version":3,"identity":{{"device_id":"d","api_key":"k","api_url":"u","device_name":"unknown","org_id":""}},"transport":{}}})",
        kZenoh)));
    ASSERT_TRUE(session) << session.error().text();
    // build_identity_value writes "unknown" for a missing name, so reading that word back as a
    // real name would turn the filler into data.
    EXPECT_EQ(session->identity.device_name, std::nullopt);
    EXPECT_EQ(session->identity.org_id, std::nullopt);
}

TEST(SessionDocument, LegacyShapeDerivesTransportAndRoutes) {
    const std::string legacy = R"({
      "version": "2.1",
      "identity": {"device_id": "old-1", "api_key": "k", "api_url": "https://old/api"},
      "transport": {"type": "zenoh", "args": {"password": "pw"}},
      "reporting": {"handlers": [
        {"type": "zenoh", "args": {"lifecycle_status": "l1", "command_status": "c1", "model_status": "m1"}},
        {"type": "http", "args": {"lifecycle_status": "ignored"}},
        {"type": "zenoh", "args": {"lifecycle_status": "l2", "deployment_progress": "p2", "model_results": 5}}
      ]},
      "logging": {"handlers": [{"type": "zenoh", "args": {"topic": "logs/t"}}]},
      "pipelines": [
        {"source": {"type": "zenoh-sub", "args": {"topic": "in/1"}}, "sink": {"type": "command"}},
        {"source": {"type": "system_monitor"}, "sink": {"type": "zenoh", "args": {"topic": "met/1"}}},
        {"source": {"type": "zenoh"}, "sink": {"type": "command"}}
      ]
    })";
    auto session = onboard::parse_session_value(doc(legacy));
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->transport.kind, "zenoh");
    // The legacy transport gives only a password, so the device id serves as the username.
    EXPECT_EQ(session->transport.username, "old-1");
    EXPECT_EQ(session->transport.password, "pw");
    // With no endpoints in the document a built-in router address is used; an explicit list
    // replaces it, as the next test shows.
    EXPECT_EQ(session->transport.endpoints, std::vector<std::string>{"tls/router.quorvane.example:7448"});
    // Handlers of type zenoh are merged key by key in order. The second one replaces l1 with l2
    // and adds p2, while c1 and m1 survive because it does not mention them. The http handler
    // between them is skipped, so "ignored" never shows up.
    EXPECT_EQ(session->routes.lifecycle, "l2");
    EXPECT_EQ(session->routes.command_result, "c1");
    EXPECT_EQ(session->routes.model_status, "m1");
    EXPECT_EQ(session->routes.deploy_progress, "p2");
    // The value is the number 5, and a topic that is not a string leaves the route unset instead
    // of failing the whole document.
    EXPECT_EQ(session->routes.model_results, std::nullopt);
    EXPECT_EQ(session->routes.logs, "logs/t");
    // Taken from the sink of the pipeline whose source is system_monitor; the inbox is found the
    // other way round, from the source of a pipeline whose sink is command.
    EXPECT_EQ(session->routes.metrics, "met/1");
    // The first pipeline offers in/1, but the third overwrites it with nothing. This differs from
    // the handlers above, where a missing key keeps the earlier value.
    EXPECT_EQ(session->routes.inbox, std::nullopt);  // the last command pipeline has no topic
}

TEST(SessionDocument, LegacyShapeErrors) {
    const std::string identity = R"("identity":{"device_id":"d","api_key":"k","api_url":"u"})";
    struct Case {
        std::string document;
        std::string error;
    };
    // The version may be the string "2.1" or the number 2.1. A transport without a type is taken
    // as http, so the first case fails on the type although it has a password. The last case has
    // an empty error and shows that a given username and endpoint list take the place of the
    // defaults.
    const Case cases[] = {
        {fmt::format(R"({{"version":"2.1",{},"transport":{{"args":{{"password":"p"}}}}}})", identity),
         "onboarding: unsupported transport type: http"},
        {fmt::format(R"({{"version":2.1,{},"transport":{{"type":"zenoh","args":{{}}}}}})", identity),
         "onboarding: missing transport.args.password"},
        {fmt::format(R"({{"version":"2.1",{}}})", identity), "onboarding: missing transport"},
        {fmt::format(R"({{"version":2.1,{},"transport":{{"type":"zenoh","args":{{"password":"p","username":"u","endpoints":["tcp/x:1"]}}}}}})",
                     identity),
         ""},
    };
    for (const auto& c : cases) {
        auto session = onboard::parse_session_value(doc(c.document));
        if (c.error.empty()) {
            ASSERT_TRUE(session) << session.error().text();
            EXPECT_EQ(session->transport.username, "u");
            EXPECT_EQ(session->transport.endpoints, std::vector<std::string>{"tcp/x:1"});
        } else {
            ASSERT_FALSE(session) << c.document;
            EXPECT_EQ(session.error().text(), c.error);
        }
    }
}

TEST(SessionImport, ReadsAFileOrTheLastSessionFileOfADirectory) {
    qelt_test::TempDir dir;
    // The id is the only difference between the files, so it tells which one was imported.
    const auto file_for = [](std::string id) {
        return fmt::format(R"({{"schema_version":3,"identity":{{"device_id":"{}","api_key":"k","api_url":"u"}},"transport":{}}})",
                           id, kZenoh);
    };
    write_file(dir.path() / "session_a.json", file_for("a"));
    write_file(dir.path() / "session_b.json", file_for("b"));
    write_file(dir.path() / "session_x.txt", file_for("x"));
    write_file(dir.path() / "x_session.json", file_for("y"));
    // Only session_a.json and session_b.json fit session_*.json: one of the others has the wrong
    // extension and the other the wrong start. Of the two that fit, the later one is taken.
    EXPECT_EQ(onboard::import_legacy_session(dir.path())->identity.device_id, "b");
    // A path to a file is read directly, with no search among its neighbours.
    EXPECT_EQ(onboard::import_legacy_session(dir.path() / "session_a.json")->identity.device_id, "a");

    qelt_test::TempDir empty;
    // The plain session.json lacks the underscore, so it is no candidate and the directory counts
    // as having none.
    write_file(empty.path() / "session.json", file_for("z"));
    EXPECT_EQ(onboard::import_legacy_session(empty.path()).error().text(),
              "onboarding: no session_*.json in " + empty.path().string());
    // Importing a path that does not exist is an error, in contrast to load_session, because here
    // the caller named the file.
    EXPECT_EQ(onboard::import_legacy_session(empty.path() / "missing.json").error().text(),
              "io: No such file or directory (os error 2)");
    write_file(empty.path() / "bad.json", "{");
    EXPECT_EQ(onboard::import_legacy_session(empty.path() / "bad.json").error().kind(), ErrorKind::Json);
}

TEST(SessionFromRegistration, ExpandsPlaceholdersAndPutsTheIdentityIn) {
    // Placeholders work with and without the identity prefix, and "$plain" has no braces and must
    // stay as it is. The identity inside the config is there to be replaced.
    auto config = doc(R"({"schema_version":3,"transport":{"kind":"zenoh","endpoints":["${api_url}/x", "$plain"],)"
                      R"("username":"${identity.device_name}","password":"${identity.api_key}"},)"
                      R"("identity":{"device_id":"ignored"},"routes":{"inbox":"${identity.device_id}/${identity.api_url}"}})");
    auto session = onboard::build_session_from_registration(config, "dev", "key", std::nullopt, "org", "https://b/api");
    ASSERT_TRUE(session) << session.error().text();
    // The id comes from the arguments, so a config that brings its own identity cannot choose it.
    EXPECT_EQ(session->identity.device_id, "dev");
    EXPECT_EQ(session->identity.device_name, std::nullopt);
    EXPECT_EQ(session->identity.org_id, "org");
    EXPECT_EQ(session->transport.endpoints, (std::vector<std::string>{"https://b/api/x", "$plain"}));
    // A missing name expands to "unknown" in the text, while identity.device_name itself stays
    // nullopt.
    EXPECT_EQ(session->transport.username, "unknown");
    EXPECT_EQ(session->transport.password, "key");
    EXPECT_EQ(session->routes.inbox, "dev/https://b/api");

    EXPECT_EQ(onboard::build_session_from_registration(doc("[1]"), "d", "k", std::nullopt, std::nullopt, "u").error().text(),
              "unsupported session schema: not a JSON object");
    // Unlike the array above, null gets past the object check and fails only because no
    // schema_version is found.
    EXPECT_EQ(onboard::build_session_from_registration(doc("null"), "d", "k", std::nullopt, std::nullopt, "u").error().text(),
              "unsupported session schema: no schema_version");
}

TEST(SessionFromRegistration, IdentityValueAndMetadata) {
    qelt_core::session::Identity identity;
    identity.device_id = "d";
    identity.api_key = "k";
    identity.api_url = "u";
    // Both optional fields are unset here but are written differently: the name as "unknown" and
    // the organisation as null.
    EXPECT_EQ(qelt_core::json::to_compact_json(onboard::build_identity_value(identity)),
              R"({"api_key":"k","api_url":"u","device_id":"d","device_name":"unknown","org_id":null})");
    // The device's own facts win over the caller's, so "Windows" becomes "Linux", while a key they
    // do not cover, such as z, is kept.
    EXPECT_EQ(qelt_core::json::to_compact_json(onboard::merge_device_metadata(doc(R"({"os":"Windows","z":1})"))),
              R"({"agent_version":"2.0.0","arch":"x86_64","os":"Linux","z":1})");
    // A value that is not an object has no place for members and comes back unchanged, without an
    // error.
    EXPECT_EQ(onboard::merge_device_metadata(doc("[1]")), doc("[1]"));
}
