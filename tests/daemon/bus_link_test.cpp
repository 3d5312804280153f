// The daemon's view of a bus session that loses its router and regains it by itself.
#include <gtest/gtest.h>

#include "daemon_harness.hpp"
#include "support/log_capture.hpp"
#include "telemetry/health_layer.hpp"

namespace {

using namespace daemon_test;
using namespace qelt_core;

const std::string kLifecycleKey = "ulmex/devices/dev-1/status";
const std::string kOnline = R"({"status":"online","agent_version":"2.0.0"})";

std::size_t count_of(const std::vector<std::string>& payloads, const std::string& wanted) {
    return static_cast<std::size_t>(std::count(payloads.begin(), payloads.end(), wanted));
}

TEST(DaemonBusLink, ReportsTheOutageAndAnnouncesOnlineAgainWhenTheLinkComesBack) {
    DaemonHarness daemon;
    daemon.write_session();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put(kLifecycleKey));
    ASSERT_TRUE(wait_until([&] { return daemon.status().transport_connected; }));

    for (int outage = 1; outage <= 2; ++outage) {
        daemon.router().stop();
        // The session is still held and retries by itself, yet the status tells the truth.
        ASSERT_TRUE(wait_until([&] { return !daemon.status().transport_connected; })) << "outage " << outage;
        daemon.router().start();
        ASSERT_TRUE(wait_until([&] { return count_of(daemon.puts_on(kLifecycleKey), kOnline) == 1; }, 10'000ms))
            << "outage " << outage;
        ASSERT_TRUE(wait_until([&] { return daemon.status().transport_connected; })) << "outage " << outage;
        daemon.inject_command(R"({"id":"after-)" + std::to_string(outage) + R"(","type":"STATUS"})");
        ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/commands/after-" + std::to_string(outage) + "/result"));
        daemon.router().clear_puts();
    }
}

TEST(DaemonBusLink, WarnsOfACommandWhoseIdCannotFormAResultKey) {
    qelt_test::LogCapture logs("info");
    DaemonHarness daemon;
    daemon.write_session();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put(kLifecycleKey));
    daemon.inject_command(R"({"id":"a/b","type":"STATUS"})");
    daemon.inject_command(R"({"id":"done","type":"STATUS"})");
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/commands/done/result"));
    const auto warned = logs.with_message("command result not published: the command id cannot form a bus key");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].field("cid"), std::optional<std::string>("a/b"));
    EXPECT_NE(warned[0].field("error").value_or("").find("/"), std::string::npos);
}

// Refused and malformed commands from the bus, a thousand of them with kilobytes of junk
// each: a few short warning lines, and as few log records sent back to the router.
TEST(DaemonBusLink, AThousandBadPutsGiveAFewShortWarningLines) {
    telemetry::install_health_layer();
    qelt_test::LogCapture logs("info");
    DaemonHarness daemon;
    daemon.write_session();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put(kLifecycleKey));
    const std::string junk(4000, 'j');
    for (int i = 0; i < 500; ++i) {
        daemon.inject_command("{not json " + junk);
        // An unknown type whose id cannot form a result key either.
        daemon.inject_command(R"({"id":"a/)" + junk + R"(","type":")" + junk + R"("})");
    }
    daemon.inject_command(R"({"id":"done","type":"STATUS"})");
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/commands/done/result", 30'000ms));

    for (const auto& event : logs.events()) {
        if (event.level != log::Level::Warn) continue;
        for (const auto& f : event.fields) EXPECT_LE(f.value.size(), 160u) << event.message << " " << f.name;
    }
    // One line of each kind: the unreadable command, the invalid one, the unanswerable id.
    EXPECT_EQ(logs.with_message("command stream error").size(), 1u);
    EXPECT_EQ(logs.with_message("invalid command").size(), 1u);
    EXPECT_EQ(logs.with_message("command result not published: the command id cannot form a bus key").size(), 1u);

    // What the log forwarding sent back is as small.
    ASSERT_TRUE(wait_until([&] {
        return daemon.puts_on("ulmex/devices/dev-1/logs").size() >= 3;
    }));
    std::size_t records = 0, bytes = 0;
    for (const auto& record : daemon.puts_on("ulmex/devices/dev-1/logs")) {
        ++records;
        bytes += record.size();
        EXPECT_LE(record.size(), 1024u) << record.substr(0, 200);
    }
    EXPECT_LE(records, 10u);
    EXPECT_LE(bytes, 10'000u);

    // A minute on, the count of what was left out is told.
    daemon.clock().advance(std::chrono::seconds(61));
    ASSERT_TRUE(wait_until([&] { return logs.with_message("invalid command").size() == 2; }));
    EXPECT_EQ(logs.with_message("invalid command")[1].field("suppressed"), "499");
}

}  // namespace
