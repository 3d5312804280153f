/*
 * Runs the agent program against real engine servers, with fakes standing in for the control
 * plane, the message router and the artifact store. The constructor packs the engines into the
 * store, saves a session and picks the ports; start() then launches the agent with the collected
 * environment. Tests send commands through the router and watch for results, the status file and
 * usage records by polling. The free functions tell whether the machine has what is needed,
 * generate the small models once per process and talk HTTP through curl. Call skip_reason() first,
 * because the model generators rely on the Python it looks for.
 */
#include "real_agent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "desired/records.hpp"
#include "onboard/session_file.hpp"
#include "support/archive_builder.hpp"
#include "support/free_port.hpp"
#include "support/real_clients.hpp"
#include "support/temp_dir.hpp"

namespace oracle_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDevice = "dev-k";

fs::path engines_dir() { return QELT_ORACLE_ENGINES_DIR; }
fs::path llama_server() { return engines_dir() / "llama/bin/llama-server"; }
fs::path whisper_server() { return engines_dir() / "whisper/bin/whisper-server"; }
fs::path llama_tree() { return QELT_LLAMA_CPP_DIR; }
fs::path whisper_tree() { return QELT_WHISPER_CPP_DIR; }

std::string quoted(const std::string& text) {
    std::string out = "'";
    // A single quote cannot appear inside a single-quoted shell word, so the word is closed, an
    // escaped quote is added and the word is opened again: a'b becomes 'a'\''b'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A Python that has NumPy (the GGUF writer needs it); Debian's own first, since a Python
// of a version manager earlier on PATH may lack it.
std::optional<std::string> python_with_numpy() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        // The exit status of the import is the whole answer, so its output is thrown away. A
        // candidate that does not exist fails in the same way as one without NumPy.
        const std::string probe = std::string(candidate) + " -c 'import numpy' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

// The test programs run side by side: each writes its models into a folder of its own.
fs::path models_dir() {
    // Being static, the folder is made on first use and stays until the process exits, so both
    // generators can share it under different file names.
    static const qelt_test::TempDir dir;
    return dir.path();
}

const std::string& archive_of(const std::string& name, const fs::path& program) {
    static std::mutex mutex;
    static std::map<std::string, std::string> archives;
    std::lock_guard lock(mutex);
    // The cache is keyed by name alone, so one name must always stand for the same program.
    // References into a std::map stay valid when other entries are added, which allows the result
    // to be used after the lock is released.
    auto& archive = archives[name];
    if (archive.empty()) {
        // The mode keeps the packed program executable once it is unpacked.
        archive = qelt_test::make_tar_gz({qelt_test::ArchiveEntry::file(name, qelt_test::read_bytes(program), 0755)});
    }
    return archive;
}

bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Binding without listening is enough to learn whether the port is taken. The answer holds
    // only for this moment, as the socket is closed at once. If socket() failed, bind() fails as
    // well and the port counts as taken.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

// `count` consecutive free ports below the range the kernel hands out to outgoing
// connections: an engine killed by a test must find its port again when it is restarted,
// and a port in that range may meanwhile become the local end of some other test's
// connection.
std::uint16_t free_engine_ports(int count) {
    // Mixing in the process id makes it unlikely that test programs started together draw the same
    // sequence of ports.
    static std::mt19937 random(static_cast<unsigned>(std::random_device{}()) ^ static_cast<unsigned>(::getpid()));
    // Both ends are included, so with four ports the highest possible one is 32003, still below
    // 32768, where Linux by default begins its range for outgoing connections.
    std::uniform_int_distribution<int> base(20000, 32000);
    for (;;) {
        const auto first = static_cast<std::uint16_t>(base(random));
        bool all = true;
        // The scan stops at the first taken port and the outer loop draws a new base, so a
        // returned block was free from end to end.
        for (int i = 0; i < count && all; ++i) all = bindable(static_cast<std::uint16_t>(first + i));
        if (all) return first;
    }
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::string skip_reason() {
    // The checks run from the source trees to the built programs and then the tools, and the first
    // gap found is reported. An empty string means that nothing is missing.
    if (llama_tree().empty() || !fs::exists(llama_tree() / "gguf-py")) {
        return "no llama.cpp tree (../shared/oracles/llama.cpp, or QELT_LLAMA_CPP_DIR when configuring)";
    }
    if (whisper_tree().empty() || !fs::exists(whisper_tree())) {
        return "no whisper.cpp tree (../shared/oracles/whisper.cpp, or QELT_WHISPER_CPP_DIR when configuring)";
    }
    for (const auto& program : {llama_server(), whisper_server()}) {
        if (!fs::is_regular_file(program)) return program.string() + " is not built (scripts/build-oracle-engines builds it)";
    }
    if (!python_with_numpy()) return "no Python with NumPy for the GGUF writer (python3-numpy)";
    if (!qelt_test::have_program("curl")) return "no curl";
    return {};
}

const std::string& tiny_llama_gguf() {
    static const std::string bytes = [] {
        const fs::path out = models_dir() / "tiny.gguf";
        // The optional is dereferenced without a check, so this may only run when
        // python_with_numpy() finds an interpreter. The static initialiser runs the script once;
        // later calls return the same bytes, even if the script failed the first time.
        const std::string command = *python_with_numpy() + " " +
                                    quoted((fs::path(QELT_REPO_DIR) / "tests/oracle_engines/make_tiny_llama.py").string()) +
                                    " " + quoted(llama_tree().string()) + " " + quoted(out.string());
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return qelt_test::read_bytes(out);
    }();
    return bytes;
}

const std::string& tiny_whisper_model() {
    static const std::string bytes = [] {
        const fs::path out = models_dir() / "tiny-whisper.bin";
        // Unlike the llama script, this one is given only the output path and no source tree.
        const std::string command = *python_with_numpy() + " " +
                                    quoted((fs::path(QELT_REPO_DIR) / "tests/oracle_engines/make_tiny_whisper.py").string()) +
                                    " " + quoted(out.string());
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return qelt_test::read_bytes(out);
    }();
    return bytes;
}

fs::path whisper_server_program() { return whisper_server(); }

fs::path speech_sample() { return whisper_tree() / "samples/jfk.wav"; }

HttpResult http(const std::string& method, const std::string& url, const std::string& body,
                const std::string& content_type) {
    qelt_test::TempDir dir;
    // The response body goes to a file, which leaves the status code as the only thing on standard
    // output. The method is not quoted, so it has to be a plain word such as GET.
    std::string command = "curl -sS -N --max-time 120 -o " + quoted((dir.path() / "body").string()) +
                          " -w '%{http_code}' -X " + method + " " + quoted(url);
    if (!body.empty()) {
        // Passing the body through a file keeps it clear of shell quoting and of limits on command
        // length, and --data-binary sends it with its newlines intact. With an empty body neither
        // data nor a Content-Type header is sent.
        qelt_test::write_bytes(dir.path() / "request", body);
        command += " -H " + quoted("Content-Type: " + content_type) + " --data-binary @" +
                   quoted((dir.path() / "request").string());
    }
    const std::string status = qelt_test::shell_output(command + " 2>/dev/null");
    HttpResult result;
    // Text without a leading number gives 0, so a failed transfer shows up as status 0 instead of
    // an exception.
    result.status = std::atol(status.c_str());
    if (fs::exists(dir.path() / "body")) result.body = qelt_test::read_bytes(dir.path() / "body");
    return result;
}

HttpResult post_file(const std::string& url, const fs::path& file) {
    qelt_test::TempDir dir;
    // The -F option makes curl send a multipart POST with the file's contents in a field named
    // file, so no method has to be given.
    const std::string command = "curl -sS --max-time 120 -o " + quoted((dir.path() / "body").string()) +
                                " -w '%{http_code}' -H 'Connection: close' -F " + quoted("file=@" + file.string()) +
                                " " + quoted(url);
    const std::string status = qelt_test::shell_output(command + " 2>/dev/null");
    HttpResult result;
    result.status = std::atol(status.c_str());
    if (fs::exists(dir.path() / "body")) result.body = qelt_test::read_bytes(dir.path() / "body");
    return result;
}

std::vector<int> processes_of(const fs::path& program) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Process folders in /proc have purely numeric names; everything else there is skipped,
        // which also keeps std::stoi from seeing text it cannot convert.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code read_error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", read_error);
        // A process may end during the scan, or its link may be unreadable, and it is then left
        // out. The comparison is on the exact path, so the program must be given as the kernel
        // reports it, without symbolic links.
        if (!read_error && exe == program) pids.push_back(std::stoi(name));
    }
    return pids;
}

RealAgent::RealAgent() : root_(home_.data_root()) {
    qelt_test::StoreIndex index;
    // Each archive holds one file under the program's name, while the build name determines the
    // archive's own path, for example engines/llama-cpp.tar.gz containing llama-server.
    const std::pair<const char*, std::pair<const char*, fs::path>> builds[] = {
        {"llama-cpp", {"llama-server", llama_server()}},
        {"llama-swap", {"llama-swap", fs::path(QELT_SWAP_PROXY_PROGRAM)}},
        {"whisper-cpp", {"whisper-server", whisper_server()}},
    };
    for (const auto& [build, program] : builds) {
        index.set_default("engines", build, "1.0.0");
        index.add_build(store_, "engines", build, "1.0.0", "linux-x64", std::string("engines/") + build + ".tar.gz",
                        archive_of(program.first, program.second));
    }
    // Publishing comes after the loop, so that the index handed to the store lists all three
    // builds and their defaults.
    index.publish(store_);

    qelt_core::session::Session session;
    session.identity = {kDevice, "key-k", plane_.api_base(), std::string("box"), std::string("org-1")};
    session.transport = {"zenoh", {router_.endpoint()}, "", ""};
    session.created_unix = 1'700'000'000;
    fs::create_directories(root_ / "models");
    // The session has to be on disk before start(), so that the agent finds itself already
    // registered with the fake plane and router.
    EXPECT_TRUE(qelt_core::onboard::save_session(root_, session));
    plane_.on("PUT", std::string("/agent/") + kDevice + "/status", qelt_test::Reply::empty(204));
    plane_.on("GET", std::string("/agent/") + kDevice + "/available-models", qelt_test::Reply::json(R"({"models":[]})"));

    serve_port_ = qelt_test::free_loopback_port();
    // Two for the llama-servers, then llama-swap's and whisper-server's.
    const std::uint16_t engine_ports = free_engine_ports(4);
    // If the block starts at 25000, the llama-servers get 25000 and 25001, the LLM backend port is
    // 25002 and the STT one 25003. Only the base is passed on for the llama-servers.
    llm_port_ = static_cast<std::uint16_t>(engine_ports + 2);
    stt_port_ = static_cast<std::uint16_t>(engine_ports + 3);
    env_ = {{"QUORVANE_ARTIFACT_BASE", store_.base_url()},
            {"QELT_SERVE_PORT", std::to_string(serve_port_)},
            {"QELT_LLM_BACKEND_PORT", std::to_string(llm_port_)},
            {"QELT_STT_BACKEND_PORT", std::to_string(stt_port_)},
            {"QELT_LLAMA_SERVER_BASE_PORT", std::to_string(engine_ports)},
            {"QELT_LOG", "info"}};
}

RealAgent::~RealAgent() {
    // Members are destroyed after this body, so the agent gets up to 30 seconds to shut down while
    // the plane, router and store it talks to still exist.
    if (agent_ && agent_->running()) {
        agent_->signal(SIGTERM);
        agent_->wait(30s);
    }
}

// The environment is handed over when the program is created, so a value has to be set before the
// start() that should see it.
void RealAgent::set_env(const std::string& name, const std::string& value) { env_[name] = value; }

// A second call creates the new process object before the old one is destroyed, so a test that
// restarts the agent should first make sure that the earlier one has ended.
void RealAgent::start() { agent_ = std::make_unique<qelt_test::Program>(std::vector<std::string>{"run"}, env_); }

std::string RealAgent::output() const {
    std::string text = agent_ ? agent_->out() + agent_->err() : std::string();
    // What the engines said, for a failure that an engine's own words explain.
    for (const char* log : {"logs/llm.log", "logs/stt.log"}) {
        if (!fs::exists(root_ / log)) continue;
        std::string engine = qelt_test::read_bytes(root_ / log);
        // Only the last 8000 bytes of each log are kept, with dots marking the cut, since the end
        // is where a failure is most likely explained.
        if (engine.size() > 8000) engine = "..." + engine.substr(engine.size() - 8000);
        text += std::string("\n--- ") + log + " ---\n" + engine;
    }
    return text;
}

void RealAgent::serve_model(const std::string& pipeline_id, const std::string& bytes) {
    // The path carries the device id, so only a download by this device matches. Register the
    // model before sending a command that makes the agent fetch it.
    plane_.on("GET", "/models/" + pipeline_id + "/download/" + kDevice + "/agent",
              qelt_test::Reply::text(bytes, 200, "application/octet-stream"));
}

std::optional<qelt_core::json::Value> RealAgent::command(const std::string& id, const std::string& fields,
                                                         std::chrono::milliseconds limit) {
    const std::string inbox = std::string("ulmex/devices/") + kDevice + "/commands/inbox";
    // The command is held back until the agent listens on its inbox. This wait has its own 60
    // seconds, and the caller's limit only starts afterwards.
    if (!router_.wait_for_subscriber(inbox, 60s)) return std::nullopt;
    // The fields argument is raw JSON for the remaining members, without the outer braces: id c1
    // with "a":1 gives {"id":"c1","a":1}. Nothing is escaped here.
    router_.inject(inbox, R"({"id":")" + id + "\"," + fields + "}");
    const std::string result_key = std::string("ulmex/devices/") + kDevice + "/commands/" + id + "/result";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round looks through all the recorded puts from the start, so a reused id would
        // return the result of the earlier command. Every command in a test needs an id of its
        // own.
        for (const auto& put : router_.puts()) {
            if (put.key == result_key) {
                auto value = qelt_core::json::parse_json(text_of(put.payload));
                if (value) return std::move(*value);
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

bool RealAgent::wait_serving(const std::string& kind, const std::string& alias, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(root_ / "state/status.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A status file that is absent or only partly written does not parse, and the next round
        // simply reads it again.
        if (auto status = qelt_core::json::parse_json(text)) {
            const auto* engines = status->find("engines");
            const auto* list = engines ? engines->as_array() : nullptr;
            // The conditional yields a copy of the array that lives as long as the loop, so the
            // pointers taken from each engine below stay valid.
            for (const auto& engine : list ? *list : qelt_core::json::Value::Array{}) {
                const auto* k = engine.find("kind");
                const auto* running = engine.find("running");
                const auto* models = engine.find("models");
                // Running is not serving: the engine counts once its own health check answered.
                const auto* state = engine.find("state");
                // The accessors return null when a member has another type, so each pointer is
                // tested before it is followed. A malformed entry is passed over instead of ending
                // the wait.
                if (!k || !k->as_string() || *k->as_string() != kind || !running || running->as_bool() == nullptr ||
                    !*running->as_bool() || !models || !models->as_array())
                    continue;
                // An entry without a state is accepted on its running flag alone; one that has a
                // state must say serving.
                if (state && (!state->as_string() || *state->as_string() != "serving")) continue;
                for (const auto& model : *models->as_array()) {
                    if (model.as_string() && *model.as_string() == alias) return true;
                }
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::size_t RealAgent::model_requests(const std::string& pipeline_id) const {
    std::size_t count = 0;
    for (const auto& request : plane_.requests()) {
        // Requests are counted whatever their outcome, so a repeated download of the same model
        // adds to the number. The slash after the id keeps m1 from matching m10.
        if (request.path.starts_with("/models/" + pipeline_id + "/download/")) ++count;
    }
    return count;
}

std::vector<qelt_core::json::Value> RealAgent::usage_records() const {
    std::vector<qelt_core::json::Value> records;
    for (const auto& put : router_.puts()) {
        // Command results use a key ending in /result, without the plural and the closing slash,
        // so they do not match here.
        if (put.key.find("/results/") == std::string::npos) continue;
        auto value = qelt_core::json::parse_json(text_of(put.payload));
        if (!value) continue;
        // The metadata is copied because the parsed value it points into is gone after this round.
        if (const auto* metadata = value->find("model_output_metadata")) records.push_back(*metadata);
    }
    return records;
}

// The port is fixed in the constructor, so the address is known before start(), although nothing
// answers there until the agent is up.
std::string RealAgent::gateway_url() const { return "http://127.0.0.1:" + std::to_string(serve_port_); }

}  // namespace oracle_test
