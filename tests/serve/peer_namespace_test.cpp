/*
 * Calls the gateway from a second network address and checks what a caller from there may do.
 * PeerNamespace builds a network namespace with shell commands, and its curl runs inside it, so
 * requests arrive over a veth pair and not over loopback. The test sets up the fake engine and the
 * verification keys, starts the gateway, then turns lan_switch on and off, waiting on wait_bound
 * after each turn, and judges each request by its status code. Where curl or the namespace cannot
 * be had, the test is skipped.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "serve/gateway_harness.hpp"
#include "support/real_clients.hpp"
#include "support/es256_signer.hpp"
#include "support/fake_http_server.hpp"

namespace {

using qelt_test::Es256Signer;
using qelt_test::FakeHttpServer;
using qelt_test::GatewayHarness;
using qelt_test::Reply;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Another device on the local network: a network namespace joined to this one by a veth pair,
// with addresses of its own. Removed again when the test ends.
class PeerNamespace {
public:
    PeerNamespace() {
        const int id = static_cast<int>(::getpid() % 200) + 20;
        name_ = fmt::format("qgw{}", ::getpid());
        // Linux allows an interface name 15 characters; the remainder keeps these at 8 or fewer,
        // whatever the pid.
        host_if_ = fmt::format("qgh{}", ::getpid() % 100000);
        peer_if_ = fmt::format("qgp{}", ::getpid() % 100000);
        host_address_ = fmt::format("10.213.{}.1", id);
        peer_address_ = fmt::format("10.213.{}.2", id);
        if (run(fmt::format("ip netns add {}", name_)) != 0) {
            reason_ = "cannot create a network namespace (needs root and iproute2)";
            return;
        }
        made_ = true;
        // The chain stops at the first command that fails. The peer end is moved before it gets
        // its address, because a move to another namespace clears an interface's addresses, and
        // from then on it can be reached only through ip netns exec.
        const bool linked =
            run(fmt::format("ip link add {} type veth peer name {}", host_if_, peer_if_)) == 0 &&
            run(fmt::format("ip link set {} netns {}", peer_if_, name_)) == 0 &&
            run(fmt::format("ip addr add {}/30 dev {}", host_address_, host_if_)) == 0 &&
            run(fmt::format("ip link set {} up", host_if_)) == 0 &&
            run(fmt::format("ip netns exec {} ip addr add {}/30 dev {}", name_, peer_address_, peer_if_)) == 0 &&
            run(fmt::format("ip netns exec {} ip link set {} up", name_, peer_if_)) == 0 &&
            run(fmt::format("ip netns exec {} ip link set lo up", name_)) == 0;
        if (!linked) reason_ = "cannot join the namespace with a veth pair";
    }
    // Deleting one end of a veth pair removes the other too. The namespace is deleted only if this
    // object created it, also when the linking failed afterwards.
    ~PeerNamespace() {
        run(fmt::format("ip link del {}", host_if_));
        if (made_) run(fmt::format("ip netns del {}", name_));
    }

    const std::string& skip_reason() const { return reason_; }
    const std::string& host_address() const { return host_address_; }

    // curl inside the namespace; prints the status code, or 000 when nothing answered.
    std::string curl(const std::string& arguments) const {
        // The doubled braces come out of fmt as %{http_code}. The arguments are pasted into a
        // shell command, so callers must quote them for the shell themselves.
        return qelt_test::shell_output(fmt::format("ip netns exec {} curl -s -o /dev/null -w '%{{http_code}}' --max-time 10 {}", name_,
                                     arguments));
    }

private:
    std::string name_, host_if_, peer_if_, host_address_, peer_address_, reason_;
    bool made_ = false;
};

std::string membership_token(const Es256Signer& signer) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The kid, issuer, audience and organisation must match the keyset the test sends to the
    // gateway. Only the claims pass through fmt, which is why their braces are doubled and the
    // header's are not.
    return signer.token(R"({"alg":"ES256","typ":"ulmex-device-membership+jwt","kid":"k1"})",
                        fmt::format(R"({{"exp":{},"iss":"https://issuer","aud":"peers","sub":"dev-2","org_id":"org-1","iat":1,"jti":"j"}})",
                                    now + 3600));
}

TEST(PeerOnTheNetwork, IsAdmittedOnlyWithPeerServingOnAndAValidCredential) {
    if (!qelt_test::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    PeerNamespace peer;
    if (!peer.skip_reason().empty()) GTEST_SKIP() << peer.skip_reason();

    FakeHttpServer engine;
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"from the device"}}]})"));
    Es256Signer signer;
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    gateway.set_offers({"qwen"});
    gateway.credentials.send(qelt_core::credential::build_verification_keyset(
        "org-1", "https://issuer", "peers", {qelt_core::control::VerificationKey{"k1", "ES256", signer.public_key_pem()}}));
    ASSERT_TRUE(gateway.start());

    const std::string url = fmt::format("http://{}:{}/v1/chat/completions", peer.host_address(), gateway.port());
    const std::string body = R"(-H 'Content-Type: application/json' -d '{"model":"qwen","messages":[]}')";
    const std::string credential = fmt::format("-H 'x-ulmex-device-credential: {}'", membership_token(signer));

    // Peer serving off: the port is not even open beyond loopback.
    EXPECT_EQ(peer.curl(fmt::format("{} {} {}", body, credential, url)), "000");

    gateway.lan_switch->send(true);
    // Waiting for the new binding keeps the next curl from running before the port is open to the
    // peer, which would give 000.
    const auto lan = gateway.wait_bound();
    ASSERT_TRUE(lan);
    ASSERT_TRUE(*lan);
    EXPECT_EQ(peer.curl(fmt::format("{} {}", body, url)), "401");
    EXPECT_EQ(peer.curl(fmt::format("{} -H 'x-ulmex-device-credential: forged.token.here' {}", body, url)), "401");
    EXPECT_EQ(peer.curl(fmt::format("{} {} {}", body, credential, url)), "200");
    EXPECT_EQ(peer.curl(fmt::format("http://{}:{}/healthz", peer.host_address(), gateway.port())), "200");
    // A peer may not run this device's agent, and asks in vain for a model not offered.
    EXPECT_EQ(peer.curl(fmt::format("-H 'Content-Type: application/json' -d '{{}}' {} http://{}:{}/v1/agent/run",
                                    credential, peer.host_address(), gateway.port())),
              "403");
    EXPECT_EQ(peer.curl(fmt::format(R"(-H 'Content-Type: application/json' -d '{{"model":"private"}}' {} {})", credential,
                                    url)),
              "503");
    // Only the request answered with 200 on the chat path was forwarded; the 401, 403 and 503
    // replies and the health check came from the gateway itself.
    EXPECT_EQ(engine.request_count(), 1u);

    gateway.lan_switch->send(false);
    ASSERT_TRUE(gateway.wait_bound());
    EXPECT_EQ(peer.curl(fmt::format("{} {} {}", body, credential, url)), "000");
}

}  // namespace
