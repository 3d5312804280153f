/*
 * Opens client sessions over TLS to a fake router and checks that one succeeds only when both the
 * host name and the issuer check out. The fixture makes a certificate for "localhost", hands it to
 * the router, and can also give it to the client as its root CA. Each refusal test changes just
 * one of these two conditions, so the error it sees has a single cause.
 */
#include <gtest/gtest.h>

#include "scenario_support.hpp"
#include "support/fake_zenoh_router.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_cert.hpp"
#include "transport/zenoh/session.hpp"

namespace {

using namespace qelt_core::transport::zenoh;
using namespace std::chrono_literals;
using qelt_test::FakeZenohRouter;
using zenoh_test::eventually;
using zenoh_test::run_async;

class ZenohTls : public ::testing::Test {
protected:
    ZenohTls() : cert_(qelt_test::make_tls_test_cert(dir_.path(), {"localhost"})), router_(options()) {}

    FakeZenohRouter::Options options() {
        FakeZenohRouter::Options o;
        o.user = "dev";
        o.password = "pw";
        o.tls_certificate = cert_.certificate;
        o.tls_private_key = cert_.private_key;
        return o;
    }

    Config config(const std::string& endpoint, bool trust_router) {
        std::vector<std::string> endpoints{endpoint};
        auto config = build_client_config(endpoints, "dev", "pw");
        EXPECT_TRUE(config.has_value());
        // The router's own certificate doubles as the root CA; without this line the config keeps
        // whatever build_client_config set.
        if (trust_router) config->tls_root_ca_certificate = cert_.certificate.string();
        return *config;
    }

    // Declaration order matters: members are built top down, the certificate needs this
    // directory's path, and options() reads cert_ while router_ is being built.
    qelt_test::TempDir dir_;
    qelt_test::TlsTestCert cert_;
    FakeZenohRouter router_;
};

TEST_F(ZenohTls, OpensOverTlsWithAVerifiedHostName) {
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config(router_.tls_endpoint("localhost"), true));
        CO_ASSERT_TRUE(session.has_value());
        EXPECT_TRUE((*session)->put("ulmex/devices/d1/status", "{\"status\":\"online\"}").has_value());
        // A successful put does not show that the router has received it, so the test polls for
        // the count.
        const auto settled = [&] { return router_.puts().size() == 1; };
        CO_ASSERT_TRUE(co_await eventually(settled));
        EXPECT_EQ(router_.last_user(), "dev");
        co_await (*session)->close();
    });
}

TEST_F(ZenohTls, RefusesACertificateForAnotherHost) {
    run_async([&]() -> boost::asio::awaitable<void> {
        auto session = co_await Session::open(config(router_.tls_endpoint("127.0.0.1"), true));
        CO_ASSERT_TRUE(!session.has_value());
        const auto text = session.error().text();
        EXPECT_NE(text.find("TLS handshake"), std::string::npos) << text;
        EXPECT_EQ(router_.sessions(), 0u);
    });
}

TEST_F(ZenohTls, RefusesARouterTheSystemStoreDoesNotTrust) {
    run_async([&]() -> boost::asio::awaitable<void> {
        // The name matches this time; only the missing root CA can cause the refusal.
        auto session = co_await Session::open(config(router_.tls_endpoint("localhost"), false));
        CO_ASSERT_TRUE(!session.has_value());
        EXPECT_NE(session.error().text().find("certificate verify failed"), std::string::npos) << session.error().text();
    });
}

}  // namespace
