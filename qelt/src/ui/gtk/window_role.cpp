/*
 * Runs one window as a process of its own, driven by the agent over the socket on standard input.
 * Startup checks the arguments and the peer, opens GTK, builds the shell and enters the main loop.
 * Page calls go out through the bridge relay under a number, and the agent's replies find their
 * responder by that number; status, theme, present and close messages go to the shell. The process
 * ends when the last window closes or the agent's end of the socket does.
 */
#include "ui/gtk/window_role.hpp"

#include <cstdio>
#include <map>
#include <string>

#include "foundation/watch.hpp"
#include "system/host.hpp"
#include "system/process_id.hpp"
#include "system/thread_name.hpp"
#include "ui/gtk/app.hpp"
#include "ui/gtk/gtk_library.hpp"
#include "ui/gtk/line_channel.hpp"
#include "ui/gtk/shell.hpp"
#include "ui/gtk/window_processes.hpp"
#include "ui/overloaded.hpp"
#include "ui/theme.hpp"
#include "ui/window_link.hpp"

namespace quorvane::ui::gtk {

namespace link = window_link;

namespace {

[[noreturn]] void end_with(int status, const std::string& why = {}) {
    if (!why.empty()) std::fprintf(stderr, "quorvane window: %s\n", why.c_str());
    // _Exit skips the usual flushing of stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    // The web engine's teardown is not needed by anyone: the process and its helpers go.
    std::_Exit(status);
}

// The window's calls in flight to the agent, by number.
struct PendingCalls {
    std::uint64_t next = 0;
    std::map<std::uint64_t, Responder> waiting;
};

}  // namespace

void run_window_role(int argc, char** argv) {
    if (argc != 4) end_with(2, "usage: quorvane __window LABEL DATA_ROOT (started by the agent only)");
    const std::string label = argv[2];
    if (label != "setup" && label != "preferences") end_with(2, "no such window: " + label);
    const std::filesystem::path data_root = argv[3];
    qelt_core::system::name_current_thread("quorvane-window");

    auto* shell_slot = new Shell*(nullptr);  // the channel outlives nothing: both end with the process
    auto* pending = new PendingCalls();
    LineChannel::Handlers handlers;
    handlers.line = [shell_slot, pending](std::string_view line) {
        auto message = link::read_to_window(line);
        Shell* shell = *shell_slot;
        // The slot stays null until the shell is built further down; a message read before that is
        // dropped, as is one that can't be parsed.
        if (!message || !shell) return;
        std::visit(Overloaded{
                       [&](link::Reply& reply) {
                           auto found = pending->waiting.find(reply.id);
                           if (found == pending->waiting.end()) return;
                           // Taken out of the map before it runs, so a number is answered once and
                           // a responder that makes a new call does not disturb this entry.
                           auto respond = std::move(found->second);
                           pending->waiting.erase(found);
                           respond(std::move(reply.answer));
                       },
                       [&](link::Status& status) { shell->emit_status(std::move(status.payload)); },
                       [&](link::Restyle& restyle) {
                           if (auto theme = parse_theme_name(restyle.theme)) shell->restyle_pages(*theme);
                       },
                       [&](link::Present&) { shell->present_windows(); },
                       [&](link::Close&) { shell->close_windows(); },
                   },
                   *message);
    };
    handlers.ended = [] { end_with(0); };  // the agent is gone, and with it every answer
    std::string why;
    auto channel = LineChannel::adopt(qelt_core::system::UniqueFd(0), link::kMaxLine, std::move(handlers), why);
    if (!channel) end_with(2, "standard input is not the agent's socket (" + why + ")");
    // Only the agent that made the pair, as the same user, may drive this window.
    const auto peer = channel->peer();
    // The parent is looked up now: if the agent has already died, this process has a new parent
    // and the check fails.
    if (!peer || peer->uid != qelt_core::system::effective_user_id() ||
        peer->pid != qelt_core::system::parent_process_id())
        end_with(2, "standard input is not a socket of the agent that started this window");

    prepare_display_environment();
    if (!toolkit().gtk_init_check(nullptr, nullptr)) end_with(1, "the display could not be opened");

    // These objects are not freed, since the function leaves through end_with and not by
    // returning. The snapshot here stays empty; status arrives as link messages.
    auto* status = new qelt_core::WatchSender<StatusSnapshot>(StatusSnapshot{});
    auto* ui = new Ui{data_root, status->subscribe(), nullptr, {}};
    auto* shell = new Shell(*ui, application_context());
    *shell_slot = shell;
    LineChannel* to_agent = channel.release();
    shell->set_bridge_relay([to_agent, pending](std::string message, Responder respond) {
        const std::uint64_t id = ++pending->next;
        // Stored before the call is sent, so its reply can't come ahead of the entry. Numbers
        // start at 1, as `next` is raised first.
        pending->waiting.emplace(id, std::move(respond));
        to_agent->send(link::encode_call(link::Call{id, std::move(message)}));
    });
    // Quitting the main loop lets gtk_main return below, and the process then ends with status 0.
    shell->set_last_window_closed([] { toolkit().gtk_main_quit(); });
    if (label == "setup")
        shell->open_setup_window();
    else
        shell->open_preferences_window();
    toolkit().gtk_main();
    end_with(0);
}

}  // namespace quorvane::ui::gtk
