// The fake engine program of the tests: one executable that plays llama-swap, llama-server,
// whisper-server or python3 (an agent framework's server.py), chosen by the file name it is
// started under. It listens where the real program would, answers OpenAI-style HTTP (with
// server-sent events when asked to stream), and records what it was started with and the
// signals it got, so that tests can check the exact command lines the agent builds.
//
// Environment (inherited from the test through the agent):
//   QELT_FAKE_ENGINE_DIR            records go here: <role>.<pid>.argv / .env (one entry a
//                                   line) and .events ("started", "signal HUP", "signal TERM",
//                                   "exit"); <role>.pids lists every start
//   QELT_FAKE_ENGINE_IGNORE_TERM=1  SIGTERM is recorded and ignored (also per role:
//   QELT_FAKE_<ROLE>_IGNORE_TERM, ROLE upper-cased with "-" as "_", e.g. LLAMA_SWAP)
//   QELT_FAKE_ENGINE_EXIT=N         exits with N right after recording the start (also per
//                                   role: QELT_FAKE_<ROLE>_EXIT)
//   QELT_FAKE_ENGINE_CHILD=1        starts a helper child that stays in the role's process group
//                                   and outlives it unless the group is signalled (as a
//                                   llama-server under llama-swap); the event "child <pid>"
//   QELT_FAKE_ENGINE_NO_LISTEN=1    runs without ever opening its port
//   QELT_FAKE_ENGINE_HEALTH_AFTER_MS=N  /health answers 503 {"status":"loading"} until N ms
//                                   after the start (-1: never healthy)
//   QELT_FAKE_ENGINE_SILENT=1       accepts connections and never answers them
//   (each of these also per role, like IGNORE_TERM)
//   QELT_FAKE_GPU_LIST              what `llama-server --list-devices` prints ("\n" for line
//                                   breaks)
// Plain POSIX only, so that the binary can be copied into an engine archive as it is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "plain_io.hpp"

extern char** environ;

namespace {

using qelt_test_program::arg_after;
using qelt_test_program::send_all;

int g_signal_pipe[2] = {-1, -1};
std::string g_role;
std::string g_events;

void on_signal(int signo) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
}

std::string role_env(const char* what) {
    std::string name = "QELT_FAKE_";
    for (char c : g_role) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    name += "_";
    name += what;
    if (const char* v = std::getenv(name.c_str())) return v;
    const std::string generic = std::string("QELT_FAKE_ENGINE_") + what;
    if (const char* v = std::getenv(generic.c_str())) return v;
    return {};
}

void append(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t ignored = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void event(const std::string& what) { append(g_events, what + "\n"); }

std::string escape_line(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

void record_start(int argc, char** argv) {
    const char* dir = std::getenv("QELT_FAKE_ENGINE_DIR");
    if (!dir || !*dir) return;
    const std::string base = std::string(dir) + "/" + g_role + "." + std::to_string(::getpid());
    std::string args;
    for (int i = 0; i < argc; ++i) args += escape_line(argv[i]) + "\n";
    append(base + ".argv", args);
    std::string env;
    for (char** e = environ; e && *e; ++e) env += escape_line(*e) + "\n";
    append(base + ".env", env);
    g_events = base + ".events";
    event("started");
    append(std::string(dir) + "/" + g_role + ".pids", std::to_string(::getpid()) + "\n");
}

// Where the role listens: "host:port" of --listen, or --host / --port.
bool listen_address(int argc, char** argv, std::string& host, int& port) {
    host = "127.0.0.1";
    if (g_role == "llama-swap") {
        const std::string listen = arg_after(argc, argv, "--listen");
        const auto colon = listen.rfind(':');
        if (colon == std::string::npos) return false;
        if (colon > 0) host = listen.substr(0, colon);
        port = std::atoi(listen.c_str() + colon + 1);
        return port > 0;
    }
    const std::string h = arg_after(argc, argv, "--host");
    if (!h.empty()) host = h;
    port = std::atoi(arg_after(argc, argv, "--port").c_str());
    return port > 0;
}

// The value of "key": "value" in a JSON body, found by a plain search (enough for tests).
std::string json_text(const std::string& body, const std::string& key) {
    const auto at = body.find("\"" + key + "\"");
    if (at == std::string::npos) return {};
    auto quote = body.find('"', body.find(':', at) + 1);
    if (quote == std::string::npos) return {};
    const auto end = body.find('"', quote + 1);
    return end == std::string::npos ? std::string() : body.substr(quote + 1, end - quote - 1);
}

bool json_true(const std::string& body, const std::string& key) {
    const auto at = body.find("\"" + key + "\"");
    if (at == std::string::npos) return false;
    const auto colon = body.find(':', at);
    const auto value = body.find_first_not_of(" \t\r\n", colon + 1);
    return value != std::string::npos && body.compare(value, 4, "true") == 0;
}

std::string reply(int status, const std::string& reason, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string content_text() { return "fake reply from " + g_role; }

void answer_completion(int fd, const std::string& body, bool chat) {
    const std::string model = json_text(body, "model").empty() ? g_role : json_text(body, "model");
    const std::string object = chat ? "chat.completion" : "text_completion";
    const std::string usage = R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7})";
    if (!json_true(body, "stream")) {
        const std::string choice = chat ? R"({"index":0,"message":{"role":"assistant","content":")" + content_text() +
                                              R"("},"finish_reason":"stop"})"
                                        : R"({"index":0,"text":")" + content_text() + R"(","finish_reason":"stop"})";
        send_all(fd, reply(200, "OK", "application/json",
                           R"({"id":"fake-1","object":")" + object + R"(","created":1,"model":")" + model +
                               R"(","choices":[)" + choice + "]," + usage + "}"));
        return;
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    const char* words[] = {"fake ", "reply ", "from ", nullptr};
    const std::string chunk_object = chat ? "chat.completion.chunk" : "text_completion";
    for (int i = 0; words[i]; ++i) {
        const std::string piece = i == 2 ? std::string(words[i]) + g_role : words[i];
        const std::string choice = chat ? R"({"index":0,"delta":{"content":")" + piece + R"("},"finish_reason":null})"
                                        : R"({"index":0,"text":")" + piece + R"(","finish_reason":null})";
        send_all(fd, "data: {\"id\":\"fake-1\",\"object\":\"" + chunk_object + "\",\"created\":1,\"model\":\"" + model +
                         "\",\"choices\":[" + choice + "]}\n\n");
    }
    const std::string last = chat ? R"({"index":0,"delta":{},"finish_reason":"stop"})"
                                  : R"({"index":0,"text":"","finish_reason":"stop"})";
    send_all(fd, "data: {\"id\":\"fake-1\",\"object\":\"" + chunk_object + "\",\"created\":1,\"model\":\"" + model +
                     "\",\"choices\":[" + last + "]," + usage + "}\n\n");
    send_all(fd, "data: [DONE]\n\n");
}

timespec g_started{};

bool healthy_now() {
    const std::string after = role_env("HEALTH_AFTER_MS");
    if (after.empty()) return true;
    const long limit = std::atol(after.c_str());
    if (limit < 0) return false;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed = (now.tv_sec - g_started.tv_sec) * 1000 + (now.tv_nsec - g_started.tv_nsec) / 1000000;
    return elapsed >= limit;
}

// A helper in the same process group that nothing but a signal to the group ends.
void start_child() {
    const pid_t child = ::fork();
    if (child != 0) {
        if (child > 0) event("child " + std::to_string(child));
        return;
    }
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signo : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signo, &plain, nullptr);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    for (;;) ::pause();
}

void serve_one(int fd) {
    std::string request;
    char buffer[8192];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
        header_end = request.find("\r\n\r\n");
        if (request.size() > (1 << 20)) return;
    }
    std::size_t length = 0;
    {
        std::string lower = request.substr(0, header_end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos) length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    while (request.size() < header_end + 4 + length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string body = request.substr(header_end + 4, length);
    const auto sp1 = request.find(' ');
    const auto sp2 = request.find(' ', sp1 + 1);
    const std::string method = request.substr(0, sp1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    event("request " + method + " " + path);

    if (method == "GET" && (path == "/health" || path == "/healthz")) {
        if (!healthy_now()) {
            send_all(fd, reply(503, "Service Unavailable", "application/json", R"({"status":"loading"})"));
            return;
        }
        send_all(fd, reply(200, "OK", "application/json", R"({"status":"ok"})"));
    } else if (method == "GET" && path == "/v1/models") {
        send_all(fd, reply(200, "OK", "application/json",
                           R"({"object":"list","data":[{"id":")" + g_role + R"(","object":"model"}]})"));
    } else if (method == "POST" && path == "/v1/chat/completions") {
        answer_completion(fd, body, true);
    } else if (method == "POST" && path == "/v1/completions") {
        answer_completion(fd, body, false);
    } else if (method == "POST" && (path == "/inference" || path == "/v1/audio/transcriptions")) {
        send_all(fd, reply(200, "OK", "application/json", R"({"text":"fake transcript"})"));
    } else {
        send_all(fd, reply(404, "Not Found", "application/json", R"({"error":"not found"})"));
    }
}

int open_listener(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    g_role = slash ? slash + 1 : argv[0];
    // Handlers first: a test that has seen "started" may signal at once.
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 70;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signo, &action, nullptr);
    // Stops by itself: a test that kills its agent outright must not leave an engine running
    // for the rest of the machine's day.
    ::alarm(600);
    record_start(argc, argv);

    if (g_role == "llama-server" && argc > 1 && std::strcmp(argv[1], "--list-devices") == 0) {
        std::string list = std::getenv("QELT_FAKE_GPU_LIST") ? std::getenv("QELT_FAKE_GPU_LIST") : "";
        std::string out = "Available devices:\n";
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list.compare(i, 2, "\\n") == 0) {
                out += '\n';
                ++i;
            } else {
                out += list[i];
            }
        }
        std::fputs(out.c_str(), stdout);
        event("exit");
        return 0;
    }
    if (const std::string code = role_env("EXIT"); !code.empty()) {
        event("exit");
        return std::atoi(code.c_str());
    }

    ::clock_gettime(CLOCK_MONOTONIC, &g_started);
    if (role_env("CHILD") == "1") start_child();
    std::string host;
    int port = 0;
    int listener = -1;
    if (role_env("NO_LISTEN") == "1") std::fprintf(stderr, "%s: loading, not listening yet\n", g_role.c_str());
    if (role_env("NO_LISTEN") != "1" && listen_address(argc, argv, host, port)) {
        listener = open_listener(host, port);
        if (listener < 0) {
            std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", g_role.c_str(), host.c_str(), port,
                         std::strerror(errno));
            event("exit");
            return 1;
        }
        std::fprintf(stderr, "%s listening on %s:%d\n", g_role.c_str(), host.c_str(), port);
    }
    const bool ignore_term = role_env("IGNORE_TERM") == "1";
    const bool silent = role_env("SILENT") == "1";
    for (;;) {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
        const int ready = ::poll(fds, listener >= 0 ? 2 : 1, -1);
        if (ready < 0) continue;
        if (fds[0].revents & POLLIN) {
            unsigned char signo = 0;
            if (::read(g_signal_pipe[0], &signo, 1) == 1) {
                if (signo == SIGHUP) {
                    event("signal HUP");
                } else {
                    event(signo == SIGTERM ? "signal TERM" : "signal INT");
                    if (!(signo == SIGTERM && ignore_term)) {
                        event("exit");
                        return 0;
                    }
                }
            }
        }
        if (listener >= 0 && (fds[1].revents & POLLIN)) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0 && silent) {
                // Held open unanswered until the program ends.
                event("request held");
            } else if (client >= 0) {
                serve_one(client);
                ::shutdown(client, SHUT_WR);
                ::close(client);
            }
        }
    }
}
