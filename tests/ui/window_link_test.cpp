#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/window_link.hpp"

namespace {

namespace link = quorvane::ui::window_link;

// What the agent sends a window comes back as it was sent, texts with quotes, line feeds and
// non-ASCII included: a line feed inside a payload must not split the line.
TEST(WindowLink, MessagesToAWindowReadBackAsSentOnOneLine) {
    const std::vector<link::ToWindow> messages = {
        link::Reply{1, std::string(R"({"phase":"serving","models":[]})")},
        link::Reply{18446744073709551615ull,
                    std::unexpected(std::string("Can't reach the control plane.\nDetails: \"503\""))},
        link::Reply{7, std::string("null")},
        link::Status{R"({"device":{"name":"rack-7 \u2014 b\u00e4r"}})"},
        link::Restyle{"dark"},
        link::Present{},
        link::Close{},
    };
    for (const auto& message : messages) {
        const std::string line = link::encode_to_window(message);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        const auto read = link::read_to_window(line);
        ASSERT_TRUE(read.has_value()) << line;
        EXPECT_EQ(*read, message) << line;
        EXPECT_FALSE(link::read_call(line).has_value()) << line;  // never taken for a window's call
    }
    const link::Call call{42, "{\"command\":\"status\",\"args\":{}}\n"};
    const std::string line = link::encode_call(call);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(link::read_call(line), call);
    EXPECT_FALSE(link::read_to_window(line).has_value());
}

// A window process is the page's messenger and nothing more: a line that is not exactly a
// call is refused (the agent then ends that window), and the window ignores what it cannot read.
TEST(WindowLink, LinesOfAnotherShapeAreRefused) {
    const char* calls[] = {
        "",
        "not json",
        R"(["call",1])",
        R"({"call":1})",
        R"({"message":"{}"})",
        R"({"call":-1,"message":"{}"})",
        R"({"call":"1","message":"{}"})",
        R"({"call":1,"message":{"command":"status"}})",
        R"({"call":1,"message":"{}","run":"more"})",
    };
    for (const char* line : calls) EXPECT_FALSE(link::read_call(line).has_value()) << line;
    const char* to_window[] = {
        "",
        R"({"reply":1})",
        R"({"reply":1,"ok":"1","err":"x"})",
        R"({"reply":1,"ok":1})",
        R"({"reply":"1","ok":"1"})",
        R"({"status":{"phase":"serving"}})",
        R"({"theme":"dark","status":"{}"})",
        R"({"present":false})",
        R"({"close":"yes"})",
        R"x({"eval":"alert(1)"})x",
    };
    for (const char* line : to_window) EXPECT_FALSE(link::read_to_window(line).has_value()) << line;
}

}  // namespace
