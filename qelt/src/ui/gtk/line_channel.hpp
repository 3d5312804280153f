#pragma once

// One end of the socket between the agent and a window process, on the GLib main loop: lines
// in, lines out, and the end of the other side. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "system/fd.hpp"

namespace quorvane::ui::gtk {

class LineChannel {
public:
    struct Handlers {
        std::function<void(std::string_view line)> line;
        // The other side closed, failed, or sent a line past the limit; no line follows.
        // Called from the loop: it must not destroy the channel before returning.
        std::function<void()> ended;
    };

    // None when the descriptor is not a socket (the loader's reason in `why`).
    static std::unique_ptr<LineChannel> adopt(qelt_core::system::UniqueFd fd, std::size_t max_line, Handlers handlers,
                                              std::string& why);
    ~LineChannel();
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    // Queues one line (its line feed added) and writes what the socket takes now; the rest
    // goes as the other side reads. Nothing once the channel has ended.
    void send(std::string_view line);

    struct Peer {
        long pid = 0;
        unsigned uid = 0;
    };
    // The process that made the socket's other end, as the kernel recorded it.
    std::optional<Peer> peer() const;

private:
    LineChannel(GSocket* socket, std::size_t max_line, Handlers handlers);
    static gboolean on_readable(GSocket*, GIOCondition condition, gpointer self);
    static gboolean on_writable(GSocket*, GIOCondition condition, gpointer self);
    bool read_available();  // false once ended
    void flush();
    void end();

    GSocket* socket_;
    std::size_t max_line_;
    Handlers handlers_;
    GSource* reading_ = nullptr;
    GSource* writing_ = nullptr;
    std::string input_;
    std::string output_;
    bool ended_ = false;
};

}  // namespace quorvane::ui::gtk
