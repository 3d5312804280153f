#pragma once

// What travels between the agent and one of its window processes, one JSON object a line on
// the socket the window process was started with. The window process shows the page and
// passes on what the page asks; the agent runs every command and owns every decision, so a
// line from a window is never more than a page's bridge message would be.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ui/page_commands.hpp"

namespace quorvane::ui::window_link {

// A line longer than this ends the link: no page message or status comes near it.
inline constexpr std::size_t kMaxLine = 8 * 1024 * 1024;

// Window to agent: the page's bridge message, as the page sent it, numbered by the window.
struct Call {
    std::uint64_t id = 0;
    std::string message;
    bool operator==(const Call&) const = default;
};

// Agent to window.
struct Reply {  // the answer to call `id`
    std::uint64_t id = 0;
    CommandReply answer;
    bool operator==(const Reply&) const = default;
};
struct Status {  // the "status" event, its payload as JSON text
    std::string payload;
    bool operator==(const Status&) const = default;
};
struct Restyle {  // the page's theme changed ("light", "dark" or "system")
    std::string theme;
    bool operator==(const Restyle&) const = default;
};
struct Present {  // the window was asked for again: bring it forward
    bool operator==(const Present&) const = default;
};
struct Close {  // close the window (the process then ends)
    bool operator==(const Close&) const = default;
};
using ToWindow = std::variant<Reply, Status, Restyle, Present, Close>;

// One line, without its line feed.
std::string encode_call(const Call& call);
std::string encode_to_window(const ToWindow& message);

// None for a line that is not one of the messages above.
std::optional<Call> read_call(std::string_view line);
std::optional<ToWindow> read_to_window(std::string_view line);

}  // namespace quorvane::ui::window_link
