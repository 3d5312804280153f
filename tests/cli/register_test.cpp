/*
 * Runs the register and setup commands against a fake control plane and checks their order of
 * work. Enrolment comes first and yields the new identity; the session is then saved, a running
 * agent is told to reload, and a replaced device is deregistered last. A failure up to the save
 * ends the command with an error, while later ones become notes, because the new session is
 * already stored. The tests compare the recorded requests in sequence, so a changed order of steps
 * shows up here.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "foundation/paths.hpp"
#include "onboard/session_file.hpp"
#include "register.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_agent_socket.hpp"
#include "support/fake_control_plane.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qelt_test::FakeControlPlane;
using qelt_test::Reply;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// `ok` and `status` are separate answers: wrong usage is a result with status 2, not an error, and
// `error` is filled only when there is no result.
struct Outcome {
    bool ok = false;
    int status = 0;
    std::string error;
    std::string out;
    std::string err;
};

class Enrolment : public ::testing::Test {
protected:
    boost::asio::io_context io;
    qelt_test::EnvGuard env;
    qelt_test::TempDir root;
    FakeControlPlane plane;

    void SetUp() override {
        env.set("QELT_API_BASE", plane.api_base());
        // Keys from the surrounding environment would be picked up by the tests that pass none, so
        // both are removed.
        env.unset("QUORVANE_REGISTRATION_KEY").unset("QUORVANE_FLEET_KEY");
        // Both ways to enrol answer with the same new device. A test that needs a failure
        // registers another reply for the same call, which takes the place of the one set here.
        plane.on("POST", "/devices/enroll", Reply::json(qelt_test::registration_reply_json("dev-new", "key-new")));
        plane.on("POST", "/devices/headless/register-with-reg-key",
                 Reply::json(qelt_test::registration_reply_json("dev-new", "key-new")));
        plane.on("PUT", "/agent/dev-new/status", Reply::empty(204));
        plane.on("DELETE", "/agent/dev-old", Reply::empty(204));
    }

    Outcome finish(qelt_core::Result<quorvane::ExitStatus> result, std::ostringstream& out, std::ostringstream& err) {
        Outcome o;
        o.ok = result.has_value();
        if (result) o.status = *result;
        else o.error = result.error().text();
        o.out = out.str();
        o.err = err.str();
        return o;
    }
    Outcome registration(quorvane::cli::Register args) {
        std::ostringstream out, err;
        auto result = qelt_test::run_to_end(io, quorvane::run_register(std::move(args), root.path(), out, err));
        return finish(std::move(result), out, err);
    }
    Outcome setup(quorvane::cli::SetupArgs args) {
        std::ostringstream out, err;
        auto result = qelt_test::run_to_end(io, quorvane::run_setup(std::move(args), root.path(), out, err));
        return finish(std::move(result), out, err);
    }

    // `key-old` differs from the `key-new` of an enrolment, so a request shows which device's key
    // it carried.
    void store_session_of(const std::string& device_id) {
        qelt_core::session::Identity identity{device_id, "key-old", plane.api_base(), std::nullopt, std::nullopt};
        qelt_core::session::TransportConfig transport{"zenoh", {"tcp/127.0.0.1:7447"}, device_id, "pw"};
        ASSERT_TRUE(qelt_core::onboard::save_session(root.path(), qelt_core::onboard::new_session(identity, transport)));
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : plane.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    std::string stored_device() const {
        // Loading may fail, or succeed with no session stored; both give an empty string here.
        auto session = qelt_core::onboard::load_session(root.path());
        if (!session || !*session) return "";
        return (*session)->identity.device_id;
    }
};

constexpr const char* kStartHint = "start the agent with: quorvane run   (or: quorvane service install)\n";

TEST_F(Enrolment, FleetKeyWithoutAgentSavesOwnerOnlyMarksOfflineAndHints) {
    auto o = registration({.fleet_key = "fleet-1", .device_name = "box"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("onboarded as device dev-new\n") + kStartHint);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(stored_device(), "dev-new");
    struct stat info{};
    // The file holds the device key, so only its owner may read it. The mask below drops the file
    // type bits from the mode.
    ASSERT_EQ(::stat(qelt_core::session_json_path(root.path()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // With no agent running, the command itself reports the device offline. The fleet key serves
    // for the enrolment only; the second call already uses the key from its reply.
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /devices/enroll", "PUT /agent/dev-new/status"}));
    const auto requests = plane.requests();
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer fleet-1");
    EXPECT_EQ(requests[1].headers.get("Authorization"), "Bearer key-new");
    EXPECT_EQ(requests[1].body, R"({"status":"offline","agent_version":"2.0.0"})");
}

TEST_F(Enrolment, EnvironmentKeysApplyOnlyWhenNoKeyOptionIsGiven) {
    struct Case {
        std::optional<std::string> fleet_env, registration_env;
        quorvane::cli::Register args;
        std::string first_call;  // empty: usage
    };
    // With both variables set the fleet key wins; the registration key is used when it is alone; a
    // key option makes the command ignore the fleet variable; blank values count as unset; a
    // device name is no key.
    const Case cases[] = {
        {"  fleet-env \n", "reg-env", {}, "POST /devices/enroll"},
        {std::nullopt, " reg-env ", {}, "POST /devices/headless/register-with-reg-key"},
        {"fleet-env", std::nullopt, {.registration_key = "reg-opt"}, "POST /devices/headless/register-with-reg-key"},
        {"   ", "\t", {}, ""},
        {std::nullopt, std::nullopt, {.device_name = "box"}, ""},
    };
    for (const auto& c : cases) {
        // The control plane keeps the requests of earlier cases, so this count is the index of the
        // first one made by this case.
        const std::size_t before = plane.request_count();
        env.put("QUORVANE_FLEET_KEY", c.fleet_env).put("QUORVANE_REGISTRATION_KEY", c.registration_env);
        auto o = registration(c.args);
        ASSERT_TRUE(o.ok) << o.error;
        if (c.first_call.empty()) {
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(o.err, quorvane::kRegisterUsage);
            EXPECT_EQ(plane.request_count(), before);
            continue;
        }
        EXPECT_EQ(o.status, 0);
        // Guards the index below: without a new request it would be past the end.
        ASSERT_GT(calls().size(), before);
        EXPECT_EQ(calls()[before], c.first_call);
    }
    // Trimmed keys travel as credentials.
    const std::size_t before = plane.request_count();
    env.put("QUORVANE_FLEET_KEY", std::nullopt).put("QUORVANE_REGISTRATION_KEY", " reg-env ");
    ASSERT_TRUE(registration({}).ok);
    EXPECT_EQ(plane.requests().at(before).headers.get("Authorization"), "Bearer reg-env");
}

TEST_F(Enrolment, ReplacedDeviceIsClearedAndDeregisteredLast) {
    store_session_of("dev-old");
    // These files belong to the old device's deployments and must not carry over to the new one.
    write_file(qelt_core::desired_json_path(root.path()), "{}");
    write_file(qelt_core::status_json_path(root.path()), "{}");
    auto o = registration({.fleet_key = "fleet-1"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.out, std::string("onboarded as device dev-new\n") + kStartHint +
                         "replaced the previous device dev-old: its deployments were cleared and it was deregistered\n");
    EXPECT_FALSE(fs::exists(qelt_core::desired_json_path(root.path())));
    EXPECT_FALSE(fs::exists(qelt_core::status_json_path(root.path())));
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /devices/enroll", "PUT /agent/dev-new/status", "DELETE /agent/dev-old"}));
    // This key exists only in the stored session, so the command has to read it before the new
    // session replaces the file.
    EXPECT_EQ(plane.requests().back().headers.get("Authorization"), "Bearer key-old");
    EXPECT_EQ(stored_device(), "dev-new");
}

TEST_F(Enrolment, SameDeviceAgainRemovesAndDeregistersNothing) {
    // Enrolment returns the id that is already stored, so nothing is replaced: a deregistration
    // here would remove the device just enrolled.
    store_session_of("dev-new");
    write_file(qelt_core::desired_json_path(root.path()), "{}");
    auto o = registration({.fleet_key = "fleet-1"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.out, std::string("onboarded as device dev-new\n") + kStartHint);
    EXPECT_TRUE(fs::exists(qelt_core::desired_json_path(root.path())));
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /devices/enroll", "PUT /agent/dev-new/status"}));
}

TEST_F(Enrolment, RunningAgentReloadsAndNothingIsMarkedOrCleared) {
    store_session_of("dev-old");
    write_file(qelt_core::desired_json_path(root.path()), "{}");
    qelt_test::FakeAgentSocket agent(root.path());
    agent.reply_with(R"("Ok")");
    auto o = registration({.fleet_key = "fleet-1"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.out, "onboarded as device dev-new (running agent reloaded)\n"
                     "replaced the previous device dev-old: its deployments were cleared and it was deregistered\n");
    // The reload hands the rest to the agent: the deployment files are left to it, and no offline
    // mark is sent.
    EXPECT_EQ(agent.requests(), std::vector<std::string>{R"("Reload")"});
    EXPECT_TRUE(fs::exists(qelt_core::desired_json_path(root.path())));
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /devices/enroll", "DELETE /agent/dev-old"}));
}

// Only an agent that is not running leaves the replaced device's files to this command.
TEST_F(Enrolment, AnAgentThatAnswersWithAnErrorKeepsItsDeployedState) {
    store_session_of("dev-old");
    write_file(qelt_core::desired_json_path(root.path()), "{}");
    qelt_test::FakeAgentSocket agent(root.path());
    agent.reply_with(R"({"Err":"busy"})");
    auto o = registration({.fleet_key = "fleet-1"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(fs::exists(qelt_core::desired_json_path(root.path())));
    EXPECT_EQ(stored_device(), "dev-new");
}

TEST_F(Enrolment, FailuresAfterTheSessionIsSavedAreNotesNotErrors) {
    store_session_of("dev-old");
    // These take the place of the good replies from SetUp, so both calls to Control after the save
    // fail.
    plane.on("PUT", "/agent/dev-new/status", Reply::text("down", 503));
    plane.on("DELETE", "/agent/dev-old", Reply::text("nope", 500));
    qelt_test::FakeAgentSocket agent(root.path());
    agent.reply_with(R"({"Err":"channel closed"})");  // an agent that can't take it counts as none
    auto o = registration({.fleet_key = "fleet-1"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.err, "note: could not mark the device offline on Control: control api: 503 down\n"
                     "warning: could not deregister the previous device dev-old (control api: 500 nope); remove it in Control\n");
    // The refused reload leads to the start hint, and the line about the replaced device is
    // missing because its deregistration failed.
    EXPECT_EQ(o.out, std::string("onboarded as device dev-new\n") + kStartHint);
    EXPECT_EQ(stored_device(), "dev-new");
}

TEST_F(Enrolment, SessionThatCannotBeSavedStopsBeforeTheAgentAndTheOldDevice) {
    store_session_of("dev-old");
    // A folder where the session file belongs: the rename onto it fails.
    fs::remove(qelt_core::session_json_path(root.path()));
    fs::create_directories(qelt_core::session_json_path(root.path()) / "in-the-way");
    qelt_test::FakeAgentSocket agent(root.path());
    auto o = registration({.fleet_key = "fleet-1"});
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.error.starts_with("io: ")) << o.error;
    // Enrolment has to come before the save, as it supplies what is saved. The later steps are
    // skipped, so the old device stays registered and the agent isn't told to load a session that
    // was never written.
    EXPECT_TRUE(agent.requests().empty());
    EXPECT_EQ(calls(), std::vector<std::string>{"POST /devices/enroll"});
}

TEST_F(Enrolment, RefusedEnrolmentLeavesTheStoredSession) {
    store_session_of("dev-old");
    plane.on("POST", "/devices/enroll", Reply::text("bad key", 401));
    auto o = registration({.fleet_key = "fleet-1"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "control api: 401 bad key");
    // The stored session is overwritten only after a successful reply, so a refused key leaves the
    // device its former identity.
    EXPECT_EQ(stored_device(), "dev-old");
    EXPECT_EQ(calls(), std::vector<std::string>{"POST /devices/enroll"});
}

TEST_F(Enrolment, SetupWithoutAWayPrintsItsUsage) {
    // A device name doesn't say how to enrol, so setup stops at its usage text before it contacts
    // Control or writes a session.
    auto o = setup({.device_name = "box"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.starts_with("usage: quorvane setup --import <path>  |  ")) << o.err;
    EXPECT_EQ(plane.request_count(), 0u);
    EXPECT_FALSE(fs::exists(qelt_core::session_json_path(root.path())));
}

TEST_F(Enrolment, SetupImportOfTheStoredDeviceFinishesLikeAnyOther) {
    store_session_of("dev-new");
    const auto copy = root.path() / "export" / "session_1.json";
    fs::create_directories(copy.parent_path());
    fs::copy_file(qelt_core::session_json_path(root.path()), copy);
    // `import` is given the folder, and the session file is found inside it. The imported device
    // is the stored one, so no replacement is reported.
    auto o = setup({.import = copy.parent_path()});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");  // the session targets the API base in use
    EXPECT_EQ(o.out, std::string("onboarded as device dev-new\n") + kStartHint);
}

TEST(DeployedState, MissingFilesAreFineOtherFailuresWarn) {
    qelt_test::TempDir root;
    std::ostringstream err;
    quorvane::clear_deployed_state(root.path(), err);
    EXPECT_EQ(err.str(), "");
    fs::create_directories(qelt_core::desired_json_path(root.path()) / "x");  // a folder with content can't be removed
    write_file(qelt_core::status_json_path(root.path()), "{}");
    // One failure doesn't stop the other removal: the status file goes although the folder stays.
    // The expected message carries the Linux text and number for a folder that isn't empty.
    quorvane::clear_deployed_state(root.path(), err);
    EXPECT_EQ(err.str(), "warning: could not remove " + qelt_core::desired_json_path(root.path()).string() +
                             ": Directory not empty (os error 39)\n");
    EXPECT_FALSE(fs::exists(qelt_core::status_json_path(root.path())));
}

}  // namespace

TEST_F(Enrolment, AReplyWithAnUnusableDeviceIdStoresNothingAndSendsNoKeyOnward) {
    // A device id becomes part of request paths such as `/agent/dev-new/status`, where `..` would
    // point at another resource. The reply is refused before anything from it is saved or sent.
    plane.on("POST", "/devices/enroll", Reply::json(qelt_test::registration_reply_json("..", "key-new")));
    auto o = registration({.fleet_key = "fleet-1", .device_name = "box"});
    // Accepts either form of failure, an error or a non-zero status, so the message is looked for
    // in both texts.
    EXPECT_FALSE(o.ok && o.status == 0);
    EXPECT_NE((o.error + o.err).find(R"(invalid identity.device_id "..")"), std::string::npos) << o.error << o.err;
    EXPECT_FALSE(fs::exists(qelt_core::session_json_path(root.path())));
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /devices/enroll"}));
}
