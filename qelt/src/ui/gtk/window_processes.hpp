#pragma once

// The agent's windows, each in a process of its own: the agent's program started again in
// the window role, with one end of a socket pair as its standard input. That process maps
// GTK's windowing and the web engine with its helper processes; the agent passes its page's
// calls to the commands as it would its own and sends it the status and the theme. When the
// window closes the process ends, and everything it held goes with it.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "system/process.hpp"
#include "ui/bridge_commands.hpp"
#include "ui/gtk/line_channel.hpp"
#include "ui/window_link.hpp"

namespace quorvane::ui::gtk {

// The first argument that makes the program a window process (hidden from the help).
inline constexpr std::string_view kWindowRole = "__window";
// The program the agent starts for a window: itself, whatever happened to its file since.
inline constexpr std::string_view kOwnProgram = "/proc/self/exe";

class WindowProcesses {
public:
    // `closed` runs on the main thread once a window's process has ended, with its label.
    WindowProcesses(std::string program, std::filesystem::path data_root, CommandContext& commands,
                    std::function<void(const std::string& label)> closed);
    ~WindowProcesses();
    WindowProcesses(const WindowProcesses&) = delete;
    WindowProcesses& operator=(const WindowProcesses&) = delete;

    // Starts the window's process, or brings its window forward when it runs already.
    void open(const std::string& label);
    void close(std::string_view label);
    bool is_open(std::string_view label) const;
    std::vector<std::string> labels() const;
    void send_to_all(const window_link::ToWindow& message);

private:
    struct Child;
    void on_line(const std::shared_ptr<Child>& child, std::string_view line);
    void ended(const std::string& label);

    std::string program_;
    std::filesystem::path data_root_;
    CommandContext& commands_;
    std::function<void(const std::string&)> closed_;
    std::map<std::string, std::shared_ptr<Child>, std::less<>> children_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvane::ui::gtk
