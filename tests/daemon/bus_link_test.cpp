// The daemon's view of a bus session that loses its router and regains it by itself.
#include <gtest/gtest.h>

#include "daemon_harness.hpp"
#include "support/log_capture.hpp"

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

}  // namespace
