/*
 * Checks how settings are read from environment variables and how network facts are found. Table
 * tests put one variable per row and compare the parsed port, host, address or flag with the
 * expected value, including blank, malformed and non-UTF-8 text. Port rows also capture the log,
 * since a bad override falls back to the default with a warning. The interface rules run on
 * made-up lists, while the port checks open real loopback sockets and the last probes ask the
 * running system.
 */
#include <optional>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/settings.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_listener.hpp"

using namespace qelt_core;
using qelt_test::EnvGuard;
using qelt_test::LogCapture;

TEST(PortFromEnv, Table) {
    struct Case {
        std::optional<std::string> value;
        std::uint16_t port;
        bool warns;
    };
    // White space around the number is trimmed, one plus sign and leading zeros are accepted, and
    // the range is 0 to 65535 with both ends valid. Blank text counts as unset and stays silent;
    // other text that is no port gives the default and a warning.
    const Case cases[] = {
        {std::nullopt, 8100, false},
        {"", 8100, false},
        {"   ", 8100, false},
        {"\t\n", 8100, false},
        {"\xc2\xa0", 8100, false},         // no-break space is Unicode white space
        {" 9000 ", 9000, false},
        {"\xe3\x80\x80" "9000", 9000, false},  // ideographic space
        {"+9000", 9000, false},
        {"0", 0, false},
        {"65535", 65535, false},
        {"0009000", 9000, false},
        {"65536", 8100, true},
        {"-1", 8100, true},
        {"80a", 8100, true},
        {"+", 8100, true},
        {"8.0", 8100, true},
        {"++80", 8100, true},
        {"9 000", 8100, true},
        {"99999999999999999999", 8100, true},
        {"\xff" "80", 8100, false},  // not UTF-8: as if unset, silently
    };
    for (const auto& c : cases) {
        // A capture made anew for each row starts the count of warnings from zero.
        LogCapture capture;
        EnvGuard env;
        env.put("QELT_SERVE_PORT", c.value);
        const auto label = c.value.value_or("<unset>");
        EXPECT_EQ(port_from_env(kServePortEnv, kDefaultServePort), c.port) << label;
        const auto warnings = capture.with_message("invalid port override, using default", "qelt_core::facts");
        // The assertion stops the test on a wrong count, so the first warning can be read below.
        // Rows that warn have a value, so reading it is valid too.
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << label;
        if (c.warns) {
            EXPECT_EQ(warnings[0].level, log::Level::Warn);
            EXPECT_EQ(warnings[0].field("value"), *c.value);
            EXPECT_EQ(warnings[0].field("default"), "8100");
            ASSERT_EQ(warnings[0].fields.size(), 2u);  // the variable's name is not part of it
        }
    }
}

TEST(PortFromEnv, WarningKeepsTheUntrimmedText) {
    LogCapture capture;
    EnvGuard env;
    // The spaces are trimmed for parsing, but "80a" is still no number. The warning shows the text
    // as it was set, which makes stray spaces visible.
    env.set("QELT_LLM_BACKEND_PORT", " 80a ");
    EXPECT_EQ(llm_backend_port(), 8150);
    const auto warnings = capture.with_message("invalid port override, using default");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("value"), " 80a ");
    EXPECT_EQ(warnings[0].field("default"), "8150");
}

TEST(PortFromEnv, DefaultsOfTheNamedPorts) {
    EnvGuard env;
    // All five variables are cleared first, since one set in the shell would replace the default
    // under test.
    for (auto name : {kServePortEnv, kLlmBackendPortEnv, kLlamaServerBasePortEnv, kSttBackendPortEnv,
                      kAgentBackendPortEnv})
        env.unset(std::string(name));
    EXPECT_EQ(serve_port(), 8100);
    EXPECT_EQ(llm_backend_port(), 8150);
    EXPECT_EQ(llama_server_base_port(), 8200);
    EXPECT_EQ(stt_backend_port(), 8003);
    EXPECT_EQ(agent_backend_port(), 8110);
}

TEST(ServeHost, Table) {
    // The host is neither trimmed nor checked, so a single space is passed on as it is. Absent,
    // empty and non-UTF-8 values fall back to loopback, which keeps the server off the network
    // unless someone asks for more.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "127.0.0.1"}, {"", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {" ", " "}, {"\xff", "127.0.0.1"},
    };
    for (const auto& [value, host] : cases) {
        EnvGuard env;
        env.put("QELT_SERVE_HOST", value);
        EXPECT_EQ(serve_host_from_env(), host) << value.value_or("<unset>");
    }
}

TEST(UrlFromEnv, TrailingSlashesAndDefaults) {
    // All trailing slashes go, not just one. The default replaces an absent or empty value before
    // the slashes are cut, so "/" ends as the empty string and not as the default.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "https://control.quorvane.example/api/v1"},
        {"", "https://control.quorvane.example/api/v1"},
        {"https://cp.test/api///", "https://cp.test/api"},
        {"https://cp.test/api", "https://cp.test/api"},
        {"/", ""},
        {"///", ""},
        {" https://cp.test/ ", " https://cp.test/ "},  // untrimmed: the slash is not trailing
    };
    for (const auto& [value, url] : cases) {
        EnvGuard env;
        env.put("QELT_API_BASE", value);
        EXPECT_EQ(api_base(), url) << value.value_or("<unset>");
    }
    EnvGuard env;
    env.unset("QELT_CONTROL_URL");
    EXPECT_EQ(url_from_env("QELT_CONTROL_URL", "https://d.test//"), "https://d.test");  // defaults lose them too
}

TEST(UrlFromEnv, BuiltInAddresses) {
    EnvGuard env;
    for (auto name : {kControlUrlEnv, kApiBaseEnv, kReleaseBaseEnv, kVersionCheckUrlEnv, kArtifactBaseEnv})
        env.unset(std::string(name));
    EXPECT_EQ(control_url(), "https://control.quorvane.example");
    EXPECT_EQ(api_base(), "https://control.quorvane.example/api/v1");
    EXPECT_EQ(release_base(), "https://releases.quorvane.example/releases");
    EXPECT_EQ(artifact_base(), "https://artifacts.quorvane.example");
    // Without its own override this address is the API base plus a fixed path, so it follows a
    // changed base.
    EXPECT_EQ(version_check_url(), "https://control.quorvane.example/api/v1/devices/agent/latest-version");
    env.set("QELT_API_BASE", "http://127.0.0.1:9/api/");
    // The base loses its trailing slash before the path is added, so no double slash appears.
    EXPECT_EQ(version_check_url(), "http://127.0.0.1:9/api/devices/agent/latest-version");
    // A base passed as an argument wins over QELT_API_BASE, which is still set here.
    EXPECT_EQ(version_check_url("https://other.test/v2"), "https://other.test/v2/devices/agent/latest-version");
    env.set("QELT_VERSION_CHECK_URL", "http://v.test/latest/");
    // The dedicated variable holds the complete address: nothing is appended, and just the
    // trailing slash is cut.
    EXPECT_EQ(version_check_url(), "http://v.test/latest");
}

TEST(Flags, Table) {
    // Four words switch a flag on: 1, on, true and yes, in any case and with surrounding white
    // space, Unicode spaces included. Everything else in the table is off without an error, even
    // "y", "2" and "enabled".
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false},    {"1", true},     {"on", true},     {"ON", true},
        {"TRUE", true},        {" Yes\t", true}, {"true", true}, {"0", false},     {"off", false},
        {"no", false},         {"false", false}, {"y", false},   {"2", false},     {"enabled", false},
        {"\xe2\x80\x83on", true}, {"\xff", false},
    };
    for (const auto& [value, on] : cases) {
        // The same rows go through the bare parser and through a flag read from the environment,
        // so the two can't drift apart.
        EXPECT_EQ(parse_flag_text(value ? std::optional<std::string_view>(*value) : std::nullopt), on)
            << value.value_or("<none>");
        EnvGuard env;
        env.put("QELT_COMPACT_TOOL_OUTPUT", value);
        EXPECT_EQ(compact_tool_output_enabled(), on) << value.value_or("<unset>");
    }
}

TEST(LanAddress, VirtualInterfaces) {
    // Names are matched by their beginning and with case. "br-" is the form of Docker's own
    // bridges and counts as virtual, while "br0", a usual name for a bridge set up by hand, counts
    // as real.
    const std::pair<const char*, bool> cases[] = {
        {"lo", true},     {"lo0", true},    {"docker0", true}, {"br-1a2b", true}, {"veth12", true},
        {"virbr0", true}, {"cni0", true},   {"tun0", true},    {"tap3", true},    {"vmnet8", true},
        {"utun2", true},  {"eth0", false},  {"wlan0", false},  {"enp3s0", false}, {"br0", false},
        {"LO", false},    {"Docker0", false}, {"", false},
    };
    for (const auto& [name, is_virtual] : cases) EXPECT_EQ(is_virtual_interface(name), is_virtual) << name;
}

TEST(LanAddress, LowestPrivateAddressOfRealInterfaces) {
    using facts::NetworkInterface;
    const std::vector<NetworkInterface> mixed = {
        {"lo", {{127, 0, 0, 1}}},
        {"docker0", {{172, 17, 0, 1}}},
        {"eth0", {{192, 168, 1, 20}}},
        {"wlan0", {{10, 0, 0, 7}}},
    };
    EXPECT_EQ(lowest_private_address(mixed), "10.0.0.7");
    EXPECT_EQ(lowest_private_address({{"eth0", {{203, 0, 113, 5}}}}), std::nullopt);
    // The private block runs from 172.16 to 172.31, so the first two addresses lie just outside it
    // on either side.
    EXPECT_EQ(lowest_private_address({{"eth0", {{172, 15, 0, 1}, {172, 32, 0, 1}, {172, 31, 9, 9}}}}), "172.31.9.9");
    // 192.169 is outside the private range, and the lowest address is sought across all
    // interfaces, so eth1 wins over eth0.
    EXPECT_EQ(lowest_private_address({{"eth0", {{192, 169, 0, 1}, {192, 168, 0, 2}}}, {"eth1", {{192, 168, 0, 1}}}}),
              "192.168.0.1");
    EXPECT_EQ(lowest_private_address({}), std::nullopt);
}

TEST(LanAddress, AdvertisedOverrideWins) {
    EnvGuard env;
    env.set("QELT_SERVE_ADVERTISE", "10.1.2.3");
    EXPECT_EQ(lan_address_detect(), "10.1.2.3");
    // The override is returned as written, without trimming or a check that it is an address. An
    // empty one counts as unset.
    env.set("QELT_SERVE_ADVERTISE", " not-an-address ");
    EXPECT_EQ(lan_address_detect(), " not-an-address ");
    env.set("QELT_SERVE_ADVERTISE", "");
    const auto detected = lan_address_detect();  // falls through to detection
    // A machine may have no private address at all, so an empty result is accepted; a loopback
    // address is not.
    if (detected) {
        EXPECT_FALSE(detected->starts_with("127.")) << *detected;
    }
}

TEST(PortFree, BoundPortIsInUse) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    // A fatal assertion inside a helper ends just the helper. The wrapper makes this test stop as
    // well, before it reads a port that was never assigned.
    ASSERT_NO_FATAL_FAILURE(qelt_test::listen_on_loopback(fd, 1, address));
    // The socket address holds the port in network byte order, while ensure_port_free takes a
    // plain number.
    const std::uint16_t port = ntohs(address.sin_port);

    const auto busy = ensure_port_free(port, "llama-swap");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), ErrorKind::Message);
    EXPECT_EQ(busy.error().text(), "llama-swap port " + std::to_string(port) + " is already in use by another process");

    ::close(fd);
    EXPECT_TRUE(ensure_port_free(port, "llama-swap"));
    EXPECT_TRUE(ensure_port_free(port, "llama-swap"));  // its own check leaves nothing bound behind
}

// A server like whisper-server's HTTP library: its listening socket is SO_REUSEPORT, and it
// closes each connection first, so every served connection lingers in TIME_WAIT on its port.
TEST(PortFree, ConnectionsLingeringAfterAServerEndedLeaveThePortFree) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int one = 1;
    // The option has to be set before bind, which the helper called below performs.
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in address{};
    ASSERT_NO_FATAL_FAILURE(qelt_test::listen_on_loopback(listener, 4, address));
    const std::uint16_t port = ntohs(address.sin_port);
    for (int served = 0; served < 3; ++served) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ::close(accepted);  // the server ends the connection: its side lingers
        char byte = 0;
        // Zero bytes means the server's close has arrived. Waiting for it makes the client close
        // second, so TIME_WAIT falls to the server's side and its port.
        EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
        ::close(client);
    }
    // While the server listens, it is found, however many connections it served.
    EXPECT_FALSE(ensure_port_free(port, "whisper-server"));
    ::close(listener);
    // On Linux a bare bind would fail with EADDRINUSE while the three connections linger, so the
    // check has to tell them from a socket that still listens.
    EXPECT_TRUE(ensure_port_free(port, "whisper-server"));
    // A second listener on the port is found again.
    const int second = ::socket(AF_INET, SOCK_STREAM, 0);
    // The second socket needs the option too, so that it can take the port while connections of
    // the first one linger.
    ASSERT_EQ(::setsockopt(second, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    ASSERT_EQ(::bind(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(second, 4), 0);
    const auto busy = ensure_port_free(port, "whisper-server");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "whisper-server port " + std::to_string(port) + " is already in use by another process");
    ::close(second);
}

TEST(CommandHint, NamesTheProgram) {
    EXPECT_EQ(format_command_hint("status"), "quorvane status");
    EXPECT_EQ(format_command_hint("register --registration-key <key>"), "quorvane register --registration-key <key>");
}

TEST(SystemProbes, ClockAndMemory) {
    const auto now = unix_time_now();
    // The bound is a moment in September 2020, in seconds since the epoch, so a clock that yields
    // zero fails.
    EXPECT_GT(now, 1'600'000'000u);
    // The bound is 16 MiB. It also catches a wrong unit on common machines: 8 GiB given in KiB
    // would be 8,388,608 and fall below it.
    EXPECT_GT(total_memory_bytes(), 16u * 1024 * 1024);
}
