/*
 * Checks the input a client gives before it talks to a router: endpoints and credentials, key
 * expressions, and locators. Settings reach a Config either all at once through
 * build_client_config or one by one as JSON text through insert_json5, and an endpoint is later
 * taken apart by parse_locator. Key expressions are first judged for their form and then matched
 * against concrete keys, two steps tested apart. Refusals are compared by their full text, so
 * rewording an error breaks these tests. The tests are tables of plain calls that open no
 * connection and share no state.
 */
#include <gtest/gtest.h>

#include "transport/zenoh/config.hpp"
#include "transport/zenoh/key_expr.hpp"
#include "transport/zenoh/link.hpp"

namespace {

using namespace qelt_core::transport::zenoh;

// The password holds a quote and a backslash and must come back exactly as given, so any quoting
// done on the way has to be undone.
TEST(ZenohConfig, BuildsAClientConfigurationWithCredentials) {
    std::vector<std::string> endpoints{"tls/bus.example:7447", "tcp/10.0.0.1:7447"};
    auto config = build_client_config(endpoints, "dev", "pa\"ss\\word");
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->mode, "client");
    EXPECT_EQ(config->connect_endpoints, endpoints);
    EXPECT_FALSE(config->scouting_multicast_enabled);
    EXPECT_EQ(config->usrpwd_user, "dev");
    EXPECT_EQ(config->usrpwd_password, "pa\"ss\\word");
}

// Two empty strings mean no credentials at all, and the fields stay unset instead of holding empty
// text.
TEST(ZenohConfig, BuildsWithoutCredentialsWhenBothAreEmpty) {
    std::vector<std::string> endpoints{"tcp/127.0.0.1:7447"};
    auto config = build_client_config(endpoints, "", "");
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->usrpwd_user.has_value());
    EXPECT_FALSE(config->usrpwd_password.has_value());
}

// The first row also lacks a password, yet the missing endpoints are what is reported, so that
// check comes first. A user without a password and a password without a user get the same error.
TEST(ZenohConfig, RefusesWhatTheBusCannotUse) {
    std::vector<std::string> none;
    std::vector<std::string> one{"tcp/127.0.0.1:7447"};
    struct Case {
        // A span only points at its strings, so the two vectors above must outlive the table.
        std::span<const std::string> endpoints;
        const char* user;
        const char* password;
        const char* error;
    } cases[] = {
        {none, "dev", "", "zenoh: no router endpoints configured"},
        {one, "dev", "", "zenoh: incomplete usrpwd credentials: both username and password are required"},
        {one, "", "pw", "zenoh: incomplete usrpwd credentials: both username and password are required"},
    };
    for (const auto& c : cases) {
        auto config = build_client_config(c.endpoints, c.user, c.password);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().text(), c.error);
    }
    std::vector<std::string> bad{"no-protocol"};
    auto config = build_client_config(bad, "", "");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), "zenoh: invalid endpoint 'no-protocol': expected <protocol>/<address>");
}

// A newline has a short escape in JSON, while the control character 1 has none and needs the long
// form. The hex escape stands last in its literal because C++ would read further hex digits as
// part of it.
TEST(ZenohConfig, JsonQuotingEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(json_quote("client"), "\"client\"");
    EXPECT_EQ(json_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

// Values are parsed as JSON and not stored as written: the escape for U+00E9 becomes the two UTF-8
// bytes C3 A9, and the escaped quote becomes a plain one.
TEST(ZenohConfig, InsertReadsJsonValuesAndRefusesOthers) {
    Config config;
    EXPECT_TRUE(config.insert_json5("connect/endpoints", R"(["tcp/a:1", "tls/b:2"])").has_value());
    EXPECT_EQ(config.connect_endpoints, (std::vector<std::string>{"tcp/a:1", "tls/b:2"}));
    EXPECT_TRUE(config.insert_json5("transport/auth/usrpwd/password", R"("p\u00e9\"")").has_value());
    EXPECT_EQ(config.usrpwd_password, "p\xC3\xA9\"");
    EXPECT_TRUE(config.insert_json5("scouting/multicast/enabled", "false").has_value());
    EXPECT_FALSE(config.scouting_multicast_enabled);

    // The value is valid JSON and the key is known; it is the mode itself that is refused.
    auto mode = config.insert_json5("mode", "\"peer\"");
    ASSERT_FALSE(mode.has_value());
    EXPECT_EQ(mode.error().text(), "zenoh: unsupported mode 'peer': only client mode is available");
    auto unknown = config.insert_json5("listen/endpoints", "[]");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), "zenoh: unknown configuration key 'listen/endpoints'");
    // A bare word is not a JSON string, so text has to be quoted before it is inserted, which is
    // what json_quote is for.
    auto unquoted = config.insert_json5("transport/auth/usrpwd/user", "dev");
    ASSERT_FALSE(unquoted.has_value());
    EXPECT_EQ(unquoted.error().text(),
              "zenoh: invalid value for configuration key 'transport/auth/usrpwd/user': expected a string");
}

// A '*' or '**' fills a whole chunk, while '$*' stands next to other characters inside one. Dots,
// dashes, underscores and tildes are ordinary characters.
TEST(ZenohKeyExpr, AcceptsCanonicalExpressions) {
    for (const char* key : {"ulmex/devices/d1/commands/inbox", "a", "a/*/b", "a/**", "a/b$*c", "*/**", "a-b_c.d/~"}) {
        EXPECT_TRUE(check_key_expr(key).has_value()) << key;
    }
}

TEST(ZenohKeyExpr, RefusesWithAReason) {
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"", "zenoh: invalid key expression: empty: "},
        {"/a", "zenoh: invalid key expression: leading or trailing '/': /a"},
        {"a/", "zenoh: invalid key expression: leading or trailing '/': a/"},
        {"a//b", "zenoh: invalid key expression: empty chunk: a//b"},
        {"a/b#", "zenoh: invalid key expression: forbidden character '#': a/b#"},
        {"a?x", "zenoh: invalid key expression: forbidden character '?': a?x"},
        {"a$b", "zenoh: invalid key expression: '$' outside '$*': a$b"},
        {"a*", "zenoh: invalid key expression: '*' inside a chunk: a*"},
        {"a/**/**", "zenoh: invalid key expression: '**/**' is not canonical: a/**/**"},
        {"**/*", "zenoh: invalid key expression: '**/*' is not canonical, use '*/**': **/*"},
        {"a/$*", "zenoh: invalid key expression: '$*' alone is not canonical, use '*': a/$*"},
    };
    for (const auto& c : cases) {
        auto result = check_key_expr(c.key);
        ASSERT_FALSE(result.has_value()) << c.key;
        EXPECT_EQ(result.error().text(), c.text);
    }
    // Wildcards that are fine in an expression are refused where one definite key is needed.
    auto wild = check_concrete_key("a/*");
    ASSERT_FALSE(wild.has_value());
    EXPECT_EQ(wild.error().text(), "zenoh: invalid key expression: wildcards are not allowed here: a/*");
}

TEST(ZenohKeyExpr, MatchesWildcardsAgainstConcreteKeys) {
    EXPECT_TRUE(key_expr_matches("a/*/c", "a/b/c"));
    EXPECT_FALSE(key_expr_matches("a/*/c", "a/b/d/c"));
    EXPECT_TRUE(key_expr_matches("a/**", "a"));
    EXPECT_TRUE(key_expr_matches("a/**/c", "a/b/d/c"));
    EXPECT_TRUE(key_expr_matches("a/b$*", "a/bcd"));
    EXPECT_FALSE(key_expr_matches("a/b$*", "a/c"));
    EXPECT_FALSE(key_expr_matches("a/b", "a/b/c"));
}

// With head "a", part "$*a", two times and tail "$*c" this gives "a$*a$*a$*c".
std::string repeated(std::string_view head, std::string_view part, int times, std::string_view tail) {
    std::string out(head);
    for (int i = 0; i < times; ++i) out.append(part);
    out.append(tail);
    return out;
}

// Patterns that make a backtracking matcher explore every way of splitting the key: each
// must still give the right answer at once (a test time-out is the failure otherwise).
TEST(ZenohKeyExpr, MatchesAdversarialPatternsWithoutBacktracking) {
    // 400 chunks "a" and a final "b". A pattern that ends in "x" or "c" can fail only at the very
    // end, after which a backtracking matcher would retry each earlier split.
    const std::string long_key = repeated("", "a/", 400, "b");
    // The rows come in pairs that differ only in the tail, so a matcher that gives up early fails
    // one of each pair. Some patterns repeat '**' directly, which check_key_expr refuses but the
    // matcher must still handle.
    struct Case {
        std::string pattern;
        std::string key;
        bool matches;
    } cases[] = {
        {repeated("", "**/", 200, "x"), long_key, false},
        {repeated("", "**/", 200, "b"), long_key, true},
        {repeated("", "**/a/", 60, "c"), long_key, false},
        {repeated("", "**/a/", 60, "b"), long_key, true},
        {repeated("a", "$*a", 300, "$*c"), std::string(2000, 'a'), false},
        {repeated("a", "$*a", 300, "$*"), std::string(2000, 'a'), true},
        {"$*b$*", "aaab", true},
        {"x$*y$*z", "xyyzz", true},
        {"x$*y$*z", "xzy", false},
        {"*/**/c", "a/c", true},
        {"**", "a/b/c", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_expr_matches(c.pattern, c.key), c.matches) << c.pattern.substr(0, 40) << " vs " << c.key.substr(0, 40);
    }
}

// The brackets around an IPv6 address are removed from the host, the port stays text, and the
// locator keeps its original spelling for later messages.
TEST(ZenohLocator, ReadsTcpAndTlsWithNamesAndAddresses) {
    struct Case {
        const char* text;
        Locator::Protocol protocol;
        const char* host;
        const char* port;
    } cases[] = {
        {"tcp/127.0.0.1:7447", Locator::Protocol::Tcp, "127.0.0.1", "7447"},
        {"tcp/[::1]:7447", Locator::Protocol::Tcp, "::1", "7447"},
        {"tls/bus.example.com:443", Locator::Protocol::Tls, "bus.example.com", "443"},
        {"tls/[fe80::1]:7447", Locator::Protocol::Tls, "fe80::1", "7447"},
    };
    for (const auto& c : cases) {
        auto locator = parse_locator(c.text);
        ASSERT_TRUE(locator.has_value()) << c.text << ": " << locator.error().text();
        EXPECT_EQ(locator->protocol, c.protocol);
        EXPECT_EQ(locator->host, c.host);
        EXPECT_EQ(locator->port, c.port);
        EXPECT_EQ(locator->text, c.text);
    }
}

// Without brackets it is unclear which colon starts the port, so such IPv6 addresses are refused.
// The row with "?iface=eth0" is reported for its parameters and not for a bad port, so parameters
// are looked for before the port is read.
TEST(ZenohLocator, RefusesOtherProtocolsAndMalformedAddresses) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"udp/1.2.3.4:7447", "zenoh: unsupported locator protocol 'udp' in 'udp/1.2.3.4:7447'"},
        {"quic/h:1", "zenoh: unsupported locator protocol 'quic' in 'quic/h:1'"},
        {"tcp/host", "zenoh: invalid locator 'tcp/host': missing port"},
        {"tcp/::1:7447", "zenoh: invalid locator 'tcp/::1:7447': IPv6 addresses must be written in brackets"},
        {"tcp/[zz]:7447", "zenoh: invalid locator 'tcp/[zz]:7447': not an IPv6 address in brackets"},
        {"tcp/h:0", "zenoh: invalid locator 'tcp/h:0': port must be a number from 1 to 65535"},
        {"tcp/h:70000", "zenoh: invalid locator 'tcp/h:70000': port must be a number from 1 to 65535"},
        {"tcp/:7447", "zenoh: invalid locator 'tcp/:7447': missing host"},
        {"tcp/h:7447?iface=eth0", "zenoh: invalid locator 'tcp/h:7447?iface=eth0': locator parameters are not supported"},
    };
    for (const auto& c : cases) {
        auto locator = parse_locator(c.text);
        ASSERT_FALSE(locator.has_value()) << c.text;
        EXPECT_EQ(locator.error().text(), c.error);
    }
}

}  // namespace
