/*
 * Carries newline-ended text over a non-blocking socket, driven by two GLib sources. The reading
 * source is attached at construction and hands whole lines to the caller out of input_; the
 * writing source is made only when the socket takes no more of output_. Both directions share
 * ended_: once it is set send() does nothing, and the reading side is where the caller hears of
 * it.
 */
#include "ui/gtk/line_channel.hpp"

#include <array>
#include <memory>

namespace quorvane::ui::gtk {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

void free_error(GError* error) {
    if (error) g_error_free(error);
}

}  // namespace

std::unique_ptr<LineChannel> LineChannel::adopt(qelt_core::system::UniqueFd fd, std::size_t max_line, Handlers handlers,
                                                std::string& why) {
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd.get(), &error);
    if (!socket) {
        why = error ? error->message : "not a socket";
        free_error(error);
        return nullptr;
    }
    fd.release();  // the socket object closes it
    return std::unique_ptr<LineChannel>(new LineChannel(socket, max_line, std::move(handlers)));
}

LineChannel::LineChannel(GSocket* socket, std::size_t max_line, Handlers handlers)
    : socket_(socket), max_line_(max_line), handlers_(std::move(handlers)) {
    g_socket_set_blocking(socket_, FALSE);
    // A hang-up or an error wakes the same callback as data does, so the receive there meets the
    // end as zero bytes or as a failure.
    reading_ = g_socket_create_source(socket_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(reading_, G_SOURCE_FUNC(on_readable), this, nullptr);
    g_source_attach(reading_, nullptr);
}

LineChannel::~LineChannel() {
    // The sources hold a bare `this`: destroying them takes them off the loop so they cannot fire
    // later, and the unref drops the reference kept here.
    if (reading_) g_source_destroy(reading_), g_source_unref(reading_);
    if (writing_) g_source_destroy(writing_), g_source_unref(writing_);
    g_socket_close(socket_, nullptr);
    g_object_unref(socket_);
}

std::optional<LineChannel::Peer> LineChannel::peer() const {
    GCredentials* credentials = g_socket_get_credentials(socket_, nullptr);
    if (!credentials) return std::nullopt;
    Peer peer{static_cast<long>(g_credentials_get_unix_pid(credentials, nullptr)),
              static_cast<unsigned>(g_credentials_get_unix_user(credentials, nullptr))};
    g_object_unref(credentials);
    return peer;
}

void LineChannel::send(std::string_view line) {
    if (ended_) return;
    output_.append(line);
    output_.push_back('\n');
    flush();
}

void LineChannel::flush() {
    while (!output_.empty()) {
        GError* error = nullptr;
        const gssize sent = g_socket_send(socket_, output_.data(), output_.size(), nullptr, &error);
        if (sent < 0) {
            const bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            free_error(error);
            // A hard failure only sets ended_; the ended handler is not run from inside send().
            if (!later) return end();
            if (!writing_) {
                writing_ = g_socket_create_source(socket_, G_IO_OUT, nullptr);
                g_source_set_callback(writing_, G_SOURCE_FUNC(on_writable), this, nullptr);
                g_source_attach(writing_, nullptr);
            }
            return;
        }
        output_.erase(0, static_cast<std::size_t>(sent));
    }
}

gboolean LineChannel::on_writable(GSocket*, GIOCondition, gpointer data) {
    auto* self = static_cast<LineChannel*>(data);
    // Cleared before flush(), which makes a new source if the socket fills up again;
    // G_SOURCE_REMOVE takes the old one off the loop.
    g_source_unref(self->writing_);
    self->writing_ = nullptr;
    self->flush();
    return G_SOURCE_REMOVE;
}

gboolean LineChannel::on_readable(GSocket*, GIOCondition, gpointer data) {
    auto* self = static_cast<LineChannel*>(data);
    if (self->read_available()) return G_SOURCE_CONTINUE;
    g_source_unref(self->reading_);
    self->reading_ = nullptr;
    if (self->handlers_.ended) self->handlers_.ended();
    return G_SOURCE_REMOVE;
}

bool LineChannel::read_available() {
    std::array<char, kReadChunk> chunk;
    GError* error = nullptr;
    const gssize got = g_socket_receive(socket_, chunk.data(), chunk.size(), nullptr, &error);
    if (got < 0) {
        const bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        free_error(error);
        if (later) return true;
        ended_ = true;
        return false;
    }
    if (got == 0) {
        ended_ = true;
        return false;
    }
    input_.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    // With "ab\ncd" in input_, "ab" is handed over, start becomes 3 and the erase leaves "cd" for
    // the next read.
    for (auto end = input_.find('\n'); end != std::string::npos; end = input_.find('\n', start)) {
        const std::string line = input_.substr(start, end - start);
        start = end + 1;
        if (handlers_.line) handlers_.line(line);
        // The handler may have called send() and met a broken socket; the remaining lines are then
        // dropped.
        if (ended_) return false;
    }
    input_.erase(0, start);
    // Measures only the unfinished line left after the erase, so input_ cannot grow without bound.
    if (input_.size() > max_line_) {
        ended_ = true;
        return false;
    }
    return true;
}

void LineChannel::end() { ended_ = true; }

}  // namespace quorvane::ui::gtk
