/*
 * Listens on a Unix stream socket and answers newline-terminated requests from a script. The
 * constructor binds and listens before it starts the worker thread, so a client can connect as
 * soon as it returns. The thread accepts one connection at a time, splits its bytes into lines,
 * records each line and picks a reply. The test and the thread share State, whose mutex guards the
 * script and the recorded requests.
 */
#include "support/fake_agent_socket.hpp"

#include <atomic>
#include <deque>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qelt_test {

struct FakeAgentSocket::State {
    std::filesystem::path path;
    int listener = -1;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::optional<std::string> reply = std::string(R"("Ok")");
    std::deque<std::string> upcoming;  // answered first, one request each, before `reply`
    std::vector<std::string> requests;
    std::thread thread;

    // Waits for the descriptor to be readable; false when stopping.
    bool wait_readable(int fd) const {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms timeout bounds how long a quiet descriptor can delay noticing the stopping
            // flag.
            const int ready = ::poll(&p, 1, 20);
            // A hang-up also counts as ready; the read() in serve() then reports the end of the
            // connection.
            if (ready > 0) return true;
        }
        return false;
    }

    void serve(int connection) {
        std::string pending;
        char chunk[4096];
        while (wait_readable(connection)) {
            const ssize_t n = ::read(connection, chunk, sizeof chunk);
            if (n <= 0) return;
            pending.append(chunk, static_cast<std::size_t>(n));
            // One read may hold several requests or part of one: "a\nb" records "a" and keeps "b"
            // until its line feed arrives.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::optional<std::string> answer;
                {
                    // Recording the request and choosing its answer under one lock keeps a
                    // concurrent reply_with() from falling between the two.
                    std::lock_guard lock(mutex);
                    requests.push_back(pending.substr(0, end));
                    if (upcoming.empty()) {
                        answer = reply;
                    } else {
                        answer = std::move(upcoming.front());
                        upcoming.pop_front();
                    }
                }
                // Waiters are woken before the reply is sent, so wait_for_requests() can return
                // while the client is still waiting for its answer.
                changed.notify_all();
                pending.erase(0, end + 1);
                if (!answer) continue;  // keep the client waiting until it gives up
                const std::string line = *answer + "\n";
                // MSG_NOSIGNAL turns a write to a departed client into an error return; otherwise
                // SIGPIPE could end the test process.
                if (::send(connection, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
            }
        }
    }

    void run() {
        while (wait_readable(listener)) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            serve(connection);
            ::close(connection);
        }
    }
};

FakeAgentSocket::FakeAgentSocket(const std::filesystem::path& root) : state_(std::make_shared<State>()) {
    state_->path = root / "state" / "quorvane.sock";
    std::filesystem::create_directories(state_->path.parent_path());
    // bind() fails if a file already exists at the path, such as a socket left by an earlier run.
    std::filesystem::remove(state_->path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = state_->path.string();
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // refused too.
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state_->listener < 0 || ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state_->listener, 16) != 0)
        throw std::runtime_error("cannot listen on " + text);
    state_->thread = std::thread([state = state_] { state->run(); });
}

FakeAgentSocket::~FakeAgentSocket() {
    state_->stopping = true;
    // The thread uses the listener until it ends, so the join comes before the close.
    state_->thread.join();
    ::close(state_->listener);
    std::error_code ignored;
    std::filesystem::remove(state_->path, ignored);
}

void FakeAgentSocket::reply_with(std::optional<std::string> line) {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(line);
}

void FakeAgentSocket::reply_in_turn(std::vector<std::string> lines) {
    std::lock_guard lock(state_->mutex);
    for (auto& line : lines) state_->upcoming.push_back(std::move(line));
}

std::vector<std::string> FakeAgentSocket::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

bool FakeAgentSocket::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The count covers all requests since construction, so this returns true at once if enough
    // have already arrived, and false on timeout.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace qelt_test
