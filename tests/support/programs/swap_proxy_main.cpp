// A llama-swap of the tests, for running the agent against the real llama-server: the agent
// starts it as llama-swap would be started (--config FILE --listen HOST:PORT), and it does
// what the real proxy does with the configuration the agent writes: a request naming a model
// starts that model's "cmd" (with its "env") when it is not running, waits until the model's
// "proxy" answers GET /health, and relays the request there and the reply back byte for byte.
// Without a "matrix" one model runs at a time: asking for another stops the first (a swap).
// SIGHUP reads the configuration again and stops the models; SIGTERM stops them and ends it.
// A model whose server died is started again by the next request for it. Its servers run
// two threads each (LLAMA_ARG_THREADS) unless the model's env says otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plain_io.hpp"

// Accepts TCP connections and gives each one a detached thread that reads a single request, finds
// the model named in its JSON body, gets that model's server process running and copies the reply
// back. The main thread polls the listener together with a pipe fed by the signal handler, so
// stopping and reloading run as ordinary code and not inside a handler. Both sides meet in
// g_state: request threads look up models and start servers, the main thread stops them and
// replaces the configuration, and its mutex keeps the two apart.
extern char** environ;

namespace {

using qelt_test_program::arg_after;
using qelt_test_program::send_all;

// The handler writes to end 1 and main polls end 0. It must exist before the handlers are
// installed.
int g_signal_pipe[2] = {-1, -1};
// Set in main before any thread starts and only read afterwards, so it needs no lock.
std::string g_config_path;

// Of the "proxy" address only the port is taken from the configuration; the host stays at
// loopback.
struct Model {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string host = "127.0.0.1";
    int port = 0;
};

// The mutex guards all the other members. load_config and stop_all do not take it themselves, so
// their callers must hold it.
struct State {
    std::mutex mutex;
    std::map<std::string, Model> models;
    bool resident_together = false;
    // An entry can name a process that has already exited, so check it with child_alive before
    // relying on it.
    std::map<std::string, pid_t> running;  // by alias
};
State g_state;

// Only calls write, which is allowed in a signal handler; locking or allocating here could
// deadlock. The byte is the signal number, which main uses to tell a reload from an end.
void on_signal(int signo) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
}

// llama-swap splits a command like a shell: white space between words, double quotes group,
// a backslash takes the next character as it is.
std::vector<std::string> split_command(const std::string& cmd) {
    std::vector<std::string> words;
    std::string word;
    // in_word is kept apart from the text so that a pair of quotes with nothing between them still
    // gives an empty argument.
    bool in_word = false, quoted = false;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        const char c = cmd[i];
        // Works inside quotes too. A backslash that is the very last character has nothing to take
        // and is kept as itself.
        if (c == '\\' && i + 1 < cmd.size()) {
            word += cmd[++i];
            in_word = true;
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word usually has no white space after it to end it.
    if (in_word) words.push_back(word);
    return words;
}

// Returns false before touching the state when the text is not JSON or has no "models", so the
// earlier models stay in place. An unreadable file gives empty text and ends the same way.
bool load_config(State& state) {
    std::ifstream in(g_config_path);
    std::stringstream text;
    text << in.rdbuf();
    const auto config = nlohmann::json::parse(text.str(), nullptr, false);
    if (config.is_discarded() || !config.contains("models")) return false;
    state.models.clear();
    for (const auto& [alias, entry] : config["models"].items()) {
        Model model;
        model.argv = split_command(entry.value("cmd", ""));
        if (entry.contains("env")) {
            for (const auto& e : entry["env"]) model.env.push_back(e.get<std::string>());
        }
        const std::string proxy = entry.value("proxy", "");
        const auto colon = proxy.rfind(':');
        model.port = colon == std::string::npos ? 0 : std::atoi(proxy.c_str() + colon + 1);
        state.models[alias] = std::move(model);
    }
    state.resident_together = config.contains("matrix");
    return true;
}

// Gives the process about 5 seconds (100 waits of 50 ms) to end after SIGTERM, then kills it.
// Waiting for the pid also reaps it, so no zombie is left.
void stop_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void stop_all(State& state) {
    for (const auto& [alias, pid] : state.running) stop_child(pid);
    state.running.clear();
}

// waitpid gives 0 only while the child still runs. Once it has exited this call reaps it, so after
// a false the pid must be forgotten: the system may reuse the number.
bool child_alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The caller owns the returned descriptor; -1 means no connection. The host must be a numeric IPv4
// address. Close-on-exec keeps the socket out of servers forked by other threads.
int connect_to(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One read is taken to hold the start of the status line. Any status but 200 counts as not ready
// yet, so ensure_running asks again.
bool healthy(const Model& model) {
    const int fd = connect_to(model.host, model.port);
    if (fd < 0) return false;
    send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    char buffer[256];
    // One byte is left free for the terminating zero written below.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    return std::strncmp(buffer, "HTTP/1.1 200", 12) == 0 || std::strncmp(buffer, "HTTP/1.0 200", 12) == 0;
}

// Returns the child's pid, or -1 when there is no command or the fork fails. A program that cannot
// be executed shows only later, as a child that exits with 127. execve does not search PATH, so
// the first word must be a usable path.
pid_t spawn(const Model& model) {
    // Everything the child needs is made before the fork: other threads may hold locks.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An inherited variable that the model sets itself is dropped: with A=1 inherited and A=2
        // in the model, the child sees only A=2 and not two entries for one name.
        for (const auto& own : model.env) replaced = replaced || own.substr(0, own.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), model.env.begin(), model.env.end());
    // Two threads per server unless the configuration says otherwise: a test machine runs
    // many tests at once, and a llama-server with a thread per core spins for cores that
    // others hold (a token then takes a second instead of milliseconds).
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("LLAMA_ARG_THREADS="); })) {
        env.push_back("LLAMA_ARG_THREADS=2");
    }
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change from here on.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = model.argv;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The closing null pointer counts too, so fewer than two entries means an empty command.
    if (argv.size() < 2) return -1;
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// The model's server running and answering its health check; false when it cannot start.
bool ensure_running(const std::string& alias, Model& model) {
    // Held through the whole start, so a second request for the same model waits and then finds it
    // running, and does not start another server on the same port.
    std::lock_guard lock(g_state.mutex);
    if (auto found = g_state.running.find(alias); found != g_state.running.end()) {
        if (child_alive(found->second)) return true;
        // child_alive has already reaped it; drop the stale pid and go on to start a new server.
        g_state.running.erase(found);
    }
    // Stops the others before the new server starts, so two models are never loaded together in
    // this mode.
    if (!g_state.resident_together) stop_all(g_state);
    const pid_t pid = spawn(model);
    if (pid < 0) return false;
    // Recorded before the wait, so that stop_all also knows a server that has not become healthy
    // by the deadline.
    g_state.running[alias] = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // A server that exits during its start ends the wait at once, not after the full 120
        // seconds.
        if (!child_alive(pid)) {
            g_state.running.erase(alias);
            return false;
        }
        if (healthy(model)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string reply(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The request with its Connection and Keep-Alive headers replaced by "Connection: close", so
// that the upstream ends its reply by closing.
std::string closing_request(const std::string& head, const std::string& body) {
    std::string out;
    std::size_t start = 0;
    // The request line comes first and is kept whatever it says; only the lines after it are
    // compared with the header names.
    bool first = true;
    while (start < head.size()) {
        std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        // Skips the line break. After the last line this lies past the end of head, which ends the
        // loop.
        start = end + 2;
        std::string lower = line;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!first && (lower.starts_with("connection:") || lower.starts_with("keep-alive:"))) continue;
        out += line + "\r\n";
        first = false;
    }
    return out + "Connection: close\r\n\r\n" + body;
}

// Handles one request and leaves closing the client to the calling thread. A client that goes away
// before its request is complete gets no reply.
void serve(int client) {
    std::string request;
    char buffer[16384];
    std::size_t header_end = std::string::npos;
    // The last read may already hold part of the body, which stays in request.
    while (header_end == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
        header_end = request.find("\r\n\r\n");
    }
    const std::string head = request.substr(0, header_end);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of the searched text, line break and colon included; strtoul skips the
        // space after it. Without the header the length stays 0 and no body is awaited.
        length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    while (request.size() < header_end + 4 + length) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string body = request.substr(header_end + 4, length);
    const std::string method = head.substr(0, head.find(' '));
    // For "POST /v1/x HTTP/1.1" the path runs from position 5 to the next space. The query is cut
    // only for the comparisons below; the relayed head keeps it.
    std::string path = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
    path = path.substr(0, path.find('?'));

    if (method == "GET" && path == "/health") {
        send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
        return;
    }
    if (method == "GET" && path == "/v1/models") {
        nlohmann::json list = {{"object", "list"}, {"data", nlohmann::json::array()}};
        std::lock_guard lock(g_state.mutex);
        for (const auto& [alias, model] : g_state.models) list["data"].push_back({{"id", alias}, {"object", "model"}});
        send_all(client, reply(200, "OK", list.dump()));
        return;
    }
    // Parsed without exceptions. A body that is not JSON or names no model gives an empty alias,
    // which gets the 400 below unless a model has that name.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    const std::string alias =
        !parsed.is_discarded() && parsed.is_object() && parsed.contains("model") && parsed["model"].is_string()
            ? parsed["model"].get<std::string>()
            : std::string();
    Model model;
    {
        std::lock_guard lock(g_state.mutex);
        const auto found = g_state.models.find(alias);
        if (found == g_state.models.end()) {
            send_all(client, reply(400, "Bad Request",
                                   nlohmann::json({{"error", "could not find suitable inference handler for " + alias}}).dump()));
            return;
        }
        // A copy, because a reload may clear the map while this request is still being relayed.
        model = found->second;
    }
    // Called after the lock above is released: ensure_running takes the same mutex, which is not
    // recursive.
    if (!ensure_running(alias, model)) {
        send_all(client, reply(502, "Bad Gateway", R"({"error":"upstream did not start"})"));
        return;
    }
    const int upstream = connect_to(model.host, model.port);
    if (upstream < 0) {
        send_all(client, reply(502, "Bad Gateway", R"({"error":"upstream refused the connection"})"));
        return;
    }
    send_all(upstream, closing_request(head, body));
    // Ends when the upstream closes, which is why closing_request asks for that. Each piece is
    // passed on as it arrives, so a streamed reply reaches the client while it is being made.
    for (;;) {
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        send_all(client, std::string(buffer, static_cast<std::size_t>(n)));
    }
    ::close(upstream);
}

}  // namespace

int main(int argc, char** argv) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 70;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signo, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    g_config_path = arg_after(argc, argv, "--config");
    const std::string listen = arg_after(argc, argv, "--listen");
    const auto colon = listen.rfind(':');
    if (g_config_path.empty() || colon == std::string::npos) {
        std::fprintf(stderr, "usage: llama-swap --config FILE --listen HOST:PORT\n");
        return 2;
    }
    {
        std::lock_guard lock(g_state.mutex);
        if (!load_config(g_state)) {
            std::fprintf(stderr, "llama-swap: cannot read %s\n", g_config_path.c_str());
            return 1;
        }
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restarted proxy bind its port while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(listen.c_str() + colon + 1)));
    ::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "llama-swap: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
        return 1;
    }
    // Written once the socket is listening, so whoever waits for this line can connect.
    std::fprintf(stderr, "llama-swap listening on %s\n", listen.c_str());
    for (;;) {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
        // A signal interrupts poll with an error. Going round again finds the handler's byte in
        // the pipe.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            unsigned char signo = 0;
            // Takes one signal per round; further bytes stay in the pipe and wake the next poll.
            if (::read(g_signal_pipe[0], &signo, 1) == 1) {
                // Waits for a model start in progress, since ensure_running holds the mutex until
                // that ends.
                std::lock_guard lock(g_state.mutex);
                stop_all(g_state);
                // The servers are stopped by now, so SIGTERM and SIGINT can end the program. After
                // SIGHUP the next request starts its model with the newly read command.
                if (signo != SIGHUP) return 0;
                load_config(g_state);
            }
        }
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // A thread per connection, so a slow reply holds up neither new clients nor
                // signals.
                std::thread([client] {
                    serve(client);
                    ::shutdown(client, SHUT_WR);
                    ::close(client);
                }).detach();
            }
        }
    }
}
