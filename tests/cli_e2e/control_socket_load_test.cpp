/*
 * Holds hundreds of silent connections to a running agent's control socket and checks that
 * `status` still gets its answer. SilentClient connects and then does nothing; the test adds 40 of
 * them per round, keeps them open, and runs the command after each batch.
 */
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/paths.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"

// A script of the same user that keeps opening connections to the control socket and never
// writes must not make `quorvane status` think the agent is gone.
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SilentClient {
public:
    // SOCK_CLOEXEC keeps the status programs started later from inheriting these descriptors.
    explicit SilentClient(const fs::path& socket_path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the copy stops one byte short, so the path stays
        // null-terminated; a longer path would be cut off.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        // The socket is a blocking one, so with a full backlog connect waits until the agent
        // accepts more.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentClient() { ::close(fd_); }
    // A copy would close the same descriptor twice, which is why the test holds its clients
    // through unique_ptr.
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;
    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

TEST(ControlSocketLoad, StatusIsAnsweredWhileIdleConnectionsKeepComing) {
    qelt_test::SandboxHome home;
    const qelt_test::EnvChanges env{{"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())},
                                    {"QELT_API_BASE", qelt_test::refused_url("/api/v1")}};
    qelt_test::Program agent({"run"}, env);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (qelt_test::run_program({"status"}, env).out.find("(NeedsSetup)") == std::string::npos) {
        ASSERT_TRUE(agent.running() && std::chrono::steady_clock::now() < deadline) << agent.out() << agent.err();
        std::this_thread::sleep_for(50ms);
    }
    const fs::path socket_path = qelt_core::ipc_socket_path(home.data_root());
    std::vector<std::unique_ptr<SilentClient>> idle;
    // The clients add up: 40 are open in the first round and 400 in the last.
    for (int round = 0; round < 10; ++round) {
        // More at once than every slot the agent has, full and brief together.
        for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<SilentClient>(socket_path));
        const auto status = qelt_test::run_program({"status"}, env);
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_NE(status.out.find("(NeedsSetup)"), std::string::npos) << "round " << round << ": " << status.out
                                                                        << status.err;
    }
    EXPECT_GE(idle.size(), 400u);
    // The clients are still open here, so the agent's stop must not wait for them to leave.
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.wait(20s));
}

}  // namespace
