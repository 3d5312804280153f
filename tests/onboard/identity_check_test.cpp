/*
 * Checks which ids are refused before they can become part of a path, URL or bus key. The rule is
 * tested first on its own, where nullopt means the id is usable, and then on ids that arrive in a
 * registration reply or a stored session file. There the same reason comes back inside an
 * onboarding error that names the field and quotes the id.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "foundation/paths.hpp"
#include "onboard/identity_check.hpp"
#include "onboard/registration.hpp"
#include "onboard/session_file.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace onboard = qelt_core::onboard;
using qelt_core::ErrorKind;
using qelt_test::FakeControlPlane;
using qelt_test::Reply;

TEST(IdentityIds, RefusesWhatCouldWidenAPathAUrlOrABusKey) {
    // These sit just inside the rule: dots pass unless they are the whole id, percent escapes are
    // not decoded, letters outside ASCII pass, and 128 bytes is still allowed.
    for (const std::string& id : std::vector<std::string>{"dev-1", "Device_7.x", "a..b", ".hidden", "org:1", "gerät", "%2e%2e", std::string(128, 'd')}) {
        EXPECT_FALSE(onboard::unusable_id_reason(id)) << id << ": " << *onboard::unusable_id_reason(id);
    }
    struct Case {
        std::string id;
        std::string reason;
    };
    // "../status" is refused for its slash, as the dot rule matches only a whole id. The NUL case
    // passes its length, 5, because a plain literal would stop at "dev".
    const Case cases[] = {
        {"", "it is empty"},
        {".", "it is a dot segment"},
        {"..", "it is a dot segment"},
        {"../status", "it holds \"/\""},
        {"/", "it holds \"/\""},
        {"a\\b", "it holds \"\\\""},
        {"*", "it holds \"*\""},
        {"dev$", "it holds \"$\""},
        {"dev?x=1", "it holds \"?\""},
        {"dev#frag", "it holds \"#\""},
        {"dev 1", "it holds whitespace or a control character"},
        {"dev\t1", "it holds whitespace or a control character"},
        {"dev\n1", "it holds whitespace or a control character"},
        {"dev\x1b[31m", "it holds whitespace or a control character"},
        {std::string("dev\0x", 5), "it holds whitespace or a control character"},
        {"dev\x7f", "it holds whitespace or a control character"},
        {std::string(129, 'd'), "it is longer than 128 bytes"},
    };
    for (const auto& c : cases) {
        auto reason = onboard::unusable_id_reason(c.id);
        ASSERT_TRUE(reason) << c.id;
        EXPECT_EQ(*reason, c.reason) << c.id;
    }
}

class IdentityFromOutside : public ::testing::Test {
protected:
    boost::asio::io_context io;
    qelt_test::EnvGuard env;
    qelt_test::TempDir root;
    FakeControlPlane plane;

    void SetUp() override { env.set("QELT_API_BASE", plane.api_base()); }

    // Lets the server assign the id under test while the caller only gives a harmless name. extra
    // adds further members to the reply, such as org_id.
    qelt_core::Result<qelt_core::session::Session> enrol_with_reply(std::string_view device_id_json, std::string_view extra = "") {
        plane.on("POST", "/devices/enroll", Reply::json(qelt_test::registration_reply_json(device_id_json, "key-1", extra)));
        return qelt_test::run_to_end(io, onboard::enroll(std::string("box"), "fleet-1", root.path()));
    }
};

TEST_F(IdentityFromOutside, ARegistrationReplyWithAnUnusableIdGivesNoSession) {
    // As JSON texts: the reply carries them escaped.
    for (const char* id : {"", ".", "..", "/", "a/b", "*", "#", "dev\\n1", "\\u001b[2J", "dev\\\\x"}) {
        // The check must see decoded text: "dev\\n1" reaches the JSON parser as an escape and
        // becomes a real newline.
        auto session = enrol_with_reply(id);
        ASSERT_FALSE(session) << id;
        EXPECT_EQ(session.error().kind(), ErrorKind::Onboarding) << id;
        EXPECT_TRUE(session.error().text().starts_with("onboarding: invalid identity.device_id ")) << session.error().text();
    }
    auto dots = enrol_with_reply("..");
    EXPECT_EQ(dots.error().text(), R"(onboarding: invalid identity.device_id "..": it is a dot segment)");

    // The device id is valid here, so the refusal can only come from org_id.
    auto organisation = enrol_with_reply("dev-1", R"("org_id":"org/../x")");
    ASSERT_FALSE(organisation);
    EXPECT_EQ(organisation.error().text(), R"(onboarding: invalid identity.org_id "org/../x": it holds "/")");

    EXPECT_TRUE(enrol_with_reply("dev-1", R"("org_id":"org-1")"));
}

TEST_F(IdentityFromOutside, AStoredSessionWithAnUnusableIdIsRefused) {
    // Everything but the id is valid, so no other field can cause a refusal.
    const auto write_with = [&](std::string_view device_id_json) {
        qelt_test::write_file(qelt_core::session_json_path(root.path()),
                              fmt::format(R"({{"schema_version":3,"identity":{{"device_id":"{}","api_key":"k",)"
                                          R"("api_url":"https://c.example/api/v1"}},"transport":{{"kind":"zenoh",)"
                                          R"("endpoints":[],"username":"u","password":"p"}},"created_unix":1}})",
                                          device_id_json));
    };
    write_with("..");
    auto loaded = onboard::load_session(root.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), R"(onboarding: invalid identity.device_id "..": it is a dot segment)");

    write_with("dev\\u001b]0;x");
    loaded = onboard::load_session(root.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(),
              "onboarding: invalid identity.device_id \"dev\\u{1b}]0;x\": it holds whitespace or a control character");

    write_with("dev-1");
    loaded = onboard::load_session(root.path());
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The star opens the result and the arrow the optional inside it.
    EXPECT_EQ((*loaded)->identity.device_id, "dev-1");
}
