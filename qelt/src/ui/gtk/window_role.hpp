#pragma once

namespace quorvane::ui::gtk {

// The body of `quorvane __window LABEL DATA_ROOT`: one window of the agent with its page,
// whose bridge calls go to the agent on standard input (a socket the agent made) and come
// back from it. Ends the process: 0 when the window closed or the agent went away, 2 when
// it was not started by its agent, 1 when no window could be shown.
[[noreturn]] void run_window_role(int argc, char** argv);

}  // namespace quorvane::ui::gtk
