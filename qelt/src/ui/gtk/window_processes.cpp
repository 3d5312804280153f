#include "ui/gtk/window_processes.hpp"

#include <chrono>
#include <csignal>
#include <utility>

#include "foundation/log.hpp"
#include "ui/bridge_message.hpp"
#include "ui/gtk/shell.hpp"

namespace quorvane::ui::gtk {

namespace log = qelt_core::log;
namespace link = window_link;

struct WindowProcesses::Child {
    std::string label;
    qelt_core::system::Process process;
    std::unique_ptr<LineChannel> channel;
};

namespace {

// The window process is this program as the same user: it gets the session as it is, not
// the short list a model engine is given (a desktop needs its display, bus, theme, input
// method and locale variables, whatever they are called).
std::vector<std::pair<std::string, std::string>> whole_environment() {
    std::vector<std::pair<std::string, std::string>> out;
    gchar** names = g_listenv();
    for (gchar** name = names; name && *name; ++name) {
        if (const char* value = g_getenv(*name)) out.emplace_back(*name, value);
    }
    g_strfreev(names);
    return out;
}

}  // namespace

WindowProcesses::WindowProcesses(std::string program, std::filesystem::path data_root, CommandContext& commands,
                                 std::function<void(const std::string&)> closed)
    : program_(std::move(program)), data_root_(std::move(data_root)), commands_(commands), closed_(std::move(closed)) {}

WindowProcesses::~WindowProcesses() = default;  // each handle ends its process

void WindowProcesses::open(const std::string& label) {
    if (auto found = children_.find(label); found != children_.end()) {
        found->second->channel->send(link::encode_to_window(link::Present{}));
        return;
    }
    auto pair = qelt_core::system::make_socket_pair();
    if (!pair) {
        log::warn(kWindowsTarget, "the window could not be opened",
                  {log::field("window", label), log::field("error", pair.error().text())});
        return;
    }
    qelt_core::system::ProcessSpec spec;
    spec.program = program_;
    spec.args = {std::string(kWindowRole), label, data_root_.string()};
    spec.inherit_env = false;
    spec.env = whole_environment();
    spec.stdin_from = pair->theirs.get();
    // Spawned on the main thread, which lives as long as the agent: the window dies with it.
    auto process = qelt_core::system::Process::spawn(spec);
    pair->theirs.reset();
    if (!process) {
        log::warn(kWindowsTarget, "the window could not be opened",
                  {log::field("window", label), log::field("error", process.error().text())});
        return;
    }
    auto child = std::make_shared<Child>(Child{label, std::move(*process), nullptr});
    std::weak_ptr<Child> weak = child;
    std::weak_ptr<int> alive = alive_;
    LineChannel::Handlers handlers;
    handlers.line = [this, weak](std::string_view line) {
        if (auto held = weak.lock()) on_line(held, line);
    };
    // Not at once: the channel is still reading when it reports its end.
    handlers.ended = [this, alive, label] {
        post_to_main([this, alive, label] {
            if (alive.lock()) ended(label);
        });
    };
    std::string why;
    child->channel = LineChannel::adopt(std::move(pair->ours), link::kMaxLine, std::move(handlers), why);
    if (!child->channel) {
        log::warn(kWindowsTarget, "the window could not be opened",
                  {log::field("window", label), log::field("error", why)});
        return;  // the handle ends the process
    }
    children_[label] = std::move(child);
}

void WindowProcesses::on_line(const std::shared_ptr<Child>& child, std::string_view line) {
    auto call = link::read_call(line);
    if (!call) {
        log::warn(kWindowsTarget, "a window sent a line that is no call; closing it",
                  {log::field("window", child->label)});
        child->process.signal(SIGKILL);
        return;
    }
    std::weak_ptr<Child> weak = child;
    const std::uint64_t id = call->id;
    // The answer is written on the main thread, whichever thread the command ended on, and
    // only while that window's process is still the one that asked.
    Responder respond = [weak, id](CommandReply answer) {
        post_to_main([weak, id, answer = std::move(answer)]() mutable {
            if (auto held = weak.lock())
                held->channel->send(link::encode_to_window(link::Reply{id, std::move(answer)}));
        });
    };
    auto message = read_bridge_message(call->message);
    if (!message) return respond(std::unexpected(std::move(message.error())));
    if (!invoke_handler(commands_, message->command, message->args, respond))
        respond(std::unexpected(command_not_found_text(message->command)));
}

void WindowProcesses::ended(const std::string& label) {
    auto found = children_.find(label);
    if (found == children_.end()) return;
    auto child = std::move(found->second);
    children_.erase(found);
    // The process closed its end as it ended: reaped here, or ended by the handle with the
    // web engine's helpers of its group when it lingers.
    child->process.wait_for(std::chrono::seconds(2));
    child.reset();
    if (closed_) closed_(label);
}

void WindowProcesses::close(std::string_view label) {
    if (auto found = children_.find(label); found != children_.end())
        found->second->channel->send(link::encode_to_window(link::Close{}));
}

bool WindowProcesses::is_open(std::string_view label) const { return children_.contains(label); }

std::vector<std::string> WindowProcesses::labels() const {
    std::vector<std::string> out;
    for (const auto& [label, child] : children_) out.push_back(label);
    return out;
}

void WindowProcesses::send_to_all(const link::ToWindow& message) {
    const std::string line = link::encode_to_window(message);
    for (const auto& [label, child] : children_) child->channel->send(line);
}

}  // namespace quorvane::ui::gtk
