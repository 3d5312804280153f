#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "display.hpp"
#include "json/json.hpp"
#include "support/env_guard.hpp"
#include "support/program_run.hpp"
#include "system/process.hpp"
#include "ui/bridge_message.hpp"
#include "ui/gtk/line_channel.hpp"
#include "ui/gtk/window_processes.hpp"
#include "ui/window_link.hpp"

namespace {

namespace fs = std::filesystem;
namespace link = quorvane::ui::window_link;
using qelt_ui_test::pump_until;

// The test plays the agent: it makes the socket pair, starts the window role of the program
// on it and answers what the page asks, as the agent's window processes do.
class WindowProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& why = qelt_ui_test::display_unavailable()) GTEST_SKIP() << "desktop tests skipped: " << *why;
    }

    qelt_core::system::Process start(const std::string& label,
                                     std::unique_ptr<quorvane::ui::gtk::LineChannel>& channel) {
        auto pair = qelt_core::system::make_socket_pair();
        EXPECT_TRUE(pair.has_value());
        qelt_core::system::ProcessSpec spec;
        spec.program = QELT_EXECUTABLE;
        spec.args = {std::string(quorvane::ui::gtk::kWindowRole), label, home_.data_root().string()};
        spec.env = {{"DISPLAY", std::getenv("DISPLAY")},
                    {"HOME", home_.home().string()},
                    {"XDG_RUNTIME_DIR", (home_.base() / "run").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.base() / "no-bus").string()}};
        spec.stdin_from = pair->theirs.get();
        auto process = qelt_core::system::Process::spawn(spec);
        EXPECT_TRUE(process.has_value());
        pair->theirs.reset();
        quorvane::ui::gtk::LineChannel::Handlers handlers;
        handlers.line = [this](std::string_view line) { lines_.emplace_back(line); };
        handlers.ended = [this] { ended_ = true; };
        std::string why;
        channel =
            quorvane::ui::gtk::LineChannel::adopt(std::move(pair->ours), link::kMaxLine, std::move(handlers), why);
        EXPECT_NE(channel, nullptr) << why;
        return std::move(*process);
    }

    qelt_test::SandboxHome home_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// The page's calls reach the agent as calls, numbered, each carrying the page's own message;
// the answers go back to the page; the agent's Close ends the window and its process, the web
// engine's helpers with it.
TEST_F(WindowProcessTest, PageCallsComeToTheAgentAndCloseEndsTheProcess) {
    std::unique_ptr<quorvane::ui::gtk::LineChannel> channel;
    auto window = start("preferences", channel);
    ASSERT_TRUE(channel);
    std::optional<unsigned long> xid;
    ASSERT_TRUE(pump_until([&] {
        return (xid = qelt_ui_test::find_window_by_title("Quorvane Qelt Preferences")).has_value();
    })) << "no window";
    // The page asks for what it shows as it loads: the status among it.
    std::set<std::string> asked;
    std::size_t answered = 0;
    ASSERT_TRUE(pump_until([&] {
        for (; answered < lines_.size(); ++answered) {
            const auto call = link::read_call(lines_[answered]);
            EXPECT_TRUE(call.has_value()) << lines_[answered];
            if (!call) continue;
            const auto message = quorvane::ui::read_bridge_message(call->message);
            EXPECT_TRUE(message.has_value()) << call->message;
            if (!message) continue;
            asked.insert(message->command);
            channel->send(
                link::encode_to_window(link::Reply{call->id, std::unexpected(std::string("not in this test"))}));
        }
        return asked.contains("status");
    })) << ::testing::PrintToString(lines_);
    EXPECT_TRUE(qelt_ui_test::maps_library(window.pid(), "libwebkit2gtk"));
    EXPECT_FALSE(qelt_ui_test::descendant_processes(window.pid()).empty());  // the web engine's helpers
    // Events go through as well (the page ignores a status it cannot read; nothing breaks).
    channel->send(link::encode_to_window(link::Status{"{}"}));
    channel->send(link::encode_to_window(link::Restyle{"dark"}));
    channel->send(link::encode_to_window(link::Close{}));
    ASSERT_TRUE(pump_until([&] { return ended_; }));
    const auto status = window.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(qelt_ui_test::find_window_by_title("Quorvane Qelt Preferences").has_value());
}

// Started in any other way than by its agent over a socket the agent made, the window role
// shows nothing and says why.
TEST(WindowRole, RefusesAnyStartButItsAgents) {
    qelt_test::SandboxHome home;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::string root = home.data_root().string();
    for (const auto& c : std::vector<Case>{
             {{"__window", "preferences", root}, "standard input is not"},
             {{"__window", "elsewhere", root}, "no such window: elsewhere"},
             {{"__window", "setup"}, "started by the agent only"},
         }) {
        const auto run = qelt_test::run_program(c.args, {{"DISPLAY", std::nullopt}});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_THAT(run.err, ::testing::HasSubstr(c.says));
    }
}

}  // namespace
