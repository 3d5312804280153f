// What the headless agent costs the device it runs on: the built `quorvane run` is started as
// a child process with a session whose bus is the fake Zenoh router, and measured from the
// outside, as an operator would see it:
//   - time from process start to the first Status answered on the control socket;
//   - resident, proportional and private memory of the agent waiting for its set-up and of
//     the one with a session, after start-up and after the idle period (the agent lets the
//     HTTP stack go a few seconds after its last control-plane call: the bench waits for that);
//   - resident memory after 10,000 Status requests over the control socket and after 1,000 and
//     10,000 STATUS commands over the bus;
//   - the control socket's Status round trip (median, 99th percentile);
//   - the agent's CPU time per STATUS command over the bus;
//   - CPU time used while idle (QELT_BENCH_IDLE_SECONDS, default 60);
//   (QELT_BENCH_SOCKET_TRIPS sets the number of Status requests, default 10,000;
//   QELT_BENCH_AGENT another build's `quorvane` to measure instead of this build's).
//   - resident memory of an agent whose bus is down, sampled through its reconnect ticks
//     (QELT_BENCH_OUTAGE_SECONDS, default 65), with the share of the time libcurl was mapped.
// The figures are printed next to their goals. A plain program rather than a Google Benchmark
// loop: every figure is one long measurement of another process.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "cli.hpp"
#include "daemon/ipc.hpp"
#include "daemon/run.hpp"
#include "entry.hpp"
#include "foundation/paths.hpp"
#include "ipc/client.hpp"
#include "onboard/session_file.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_zenoh_router.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qelt_core::ipc::Request;

constexpr const char* kDevice = "dev-bench";

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "daemon_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A /proc/<pid>/status figure in KiB ("VmRSS", "RssAnon"); none once the process is gone.
std::optional<long> status_kib(pid_t pid, const std::string& name) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return std::nullopt;
}
std::optional<long> resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// Resident, proportional (shared pages divided among their users) and private memory, in KiB,
// from /proc/<pid>/smaps_rollup.
struct Memory {
    long rss = -1;
    long pss = -1;
    long private_kib = -1;
};
Memory memory_of(pid_t pid) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    Memory memory;
    long private_clean = -1;
    long private_dirty = -1;
    std::string name;
    long value = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> name >> value)) continue;
        if (name == "Rss:") memory.rss = value;
        if (name == "Pss:") memory.pss = value;
        if (name == "Private_Clean:") private_clean = value;
        if (name == "Private_Dirty:") private_dirty = value;
    }
    if (private_clean >= 0 && private_dirty >= 0) memory.private_kib = private_clean + private_dirty;
    return memory;
}

// The resident and the private dirty KiB of each mapped file, its code and its data apart
// (anonymous mappings under their kernel names), the largest first: where the resident memory goes, and how much of it no other
// process could share and the kernel could not drop without writing it somewhere.
struct MappingMemory {
    long rss = 0;
    long private_dirty = 0;
    std::string name;
};
std::vector<MappingMemory> resident_by_mapping(pid_t pid) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps"));
    std::map<std::string, MappingMemory> by_name;
    std::string current = "[anon]";
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            by_name[current].rss += std::stol(line.substr(4));
        } else if (line.rfind("Private_Dirty:", 0) == 0) {
            by_name[current].private_dirty += std::stol(line.substr(14));
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
                   line.find(':') > line.find(' ')) {
            // "start-end perms offset dev inode [name]"; a file's code apart from its data.
            std::istringstream fields(line);
            std::string skip, perms, name;
            fields >> skip >> perms;
            for (int i = 0; i < 3; ++i) fields >> skip;
            current = (fields >> name) ? name : "[anon]";
            if (current.starts_with("/")) current += perms.find('x') != std::string::npos ? " (code)" : " (data)";
        }
    }
    std::vector<MappingMemory> out;
    for (auto& [name, memory] : by_name) {
        memory.name = name;
        out.push_back(memory);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rss > b.rss; });
    return out;
}

// CPU time the process used so far: utime and stime of /proc/<pid>/stat (fields 14 and 15,
// after the command name in parentheses), which count every thread the process ever had,
// those that already ended included. Summing the living threads' own counters instead loses
// the time of every thread of the blocking pool that ends within the window, which can make
// the difference negative. Clock ticks are 10 ms apart: the idle window is long enough for it.
std::chrono::nanoseconds cpu_time(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) give_up("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(name_end + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i >= 14) ticks += std::stoll(field);
    }
    return std::chrono::nanoseconds(ticks * 1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

bool status_answers(const fs::path& root) {
    boost::asio::io_context client;
    auto reply = qelt_test::run_to_end(client, qelt_core::ipc::ipc_client_request(root, Request{qelt_core::ipc::request::Status{}}));
    return reply && reply->snapshot();
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void write_session(const fs::path& root, const std::string& bus_endpoint, const qelt_test::FakeControlPlane& control) {
    qelt_core::session::Session session;
    session.identity = {kDevice, "key-bench-1", control.api_base(), std::string("bench device"), std::string("org-1")};
    session.transport = {"zenoh", {bus_endpoint}, "", ""};
    session.created_unix = 1'700'000'000;
    fs::create_directories(root);
    if (auto saved = qelt_core::onboard::save_session(root, session); !saved) give_up(saved.error().text());
}

// The agent process. `quorvane run` when this build has it; otherwise this program started
// again with kAgentFlag, which runs the same daemon with the same logging set-up as `run`.
constexpr std::string_view kAgentFlag = "--agent";

// QELT_BENCH_AGENT names another build's program, so that two builds are measured by one
// bench side by side.
std::string agent_executable() {
    const char* other = std::getenv("QELT_BENCH_AGENT");
    return other && *other ? other : QELT_EXECUTABLE;
}

class Agent {
public:
    Agent(bool own_executable, const fs::path& root) {
        std::vector<std::string> args = own_executable ? std::vector<std::string>{"/proc/self/exe", std::string(kAgentFlag)}
                                                       : std::vector<std::string>{agent_executable(), "run"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The agent with the default log level, whatever the caller's shell says.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text = *entry;
            if (!text.starts_with("QELT_LOG=") && !text.starts_with("QELT_ROOT=")) environment.emplace_back(text);
        }
        environment.push_back("QELT_ROOT=" + root.string());
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        err_path_ = root.parent_path() / (root.filename().string() + ".stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) give_up("cannot start " + args.front());
    }
    ~Agent() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const { return read_text(err_path_); }
    bool running() {
        if (ended_) return false;
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == 0) return true;
        ended_ = true;
        return false;
    }
    // SIGTERM, then waits for the end.
    void stop() {
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 20s;
        while (running()) {
            if (Clock::now() > deadline) give_up("the agent did not stop on SIGTERM");
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    fs::path err_path_;
};

bool g_own_executable = false;

// Starts the agent on a fresh data root and answers how long until Status is answered.
Clock::duration start_until_status(std::optional<Agent>& agent, const fs::path& root) {
    auto started = Clock::now();
    agent.emplace(g_own_executable, root);
    while (!status_answers(root)) {
        if (!agent->running()) {
            const std::string err = agent->err();
            if (g_own_executable || err.find("not available in this build") == std::string::npos)
                give_up("the agent ended during start-up: " + err);
            std::fprintf(stderr, "daemon_bench: `quorvane run` is not in this build; measuring the same daemon in a process of this program\n");
            g_own_executable = true;
            started = Clock::now();
            agent.emplace(g_own_executable, root);
            continue;
        }
        if (Clock::now() - started > 20s) give_up("the control socket never answered");
        std::this_thread::sleep_for(100us);
    }
    return Clock::now() - started;
}

// The agent role of this program: what `quorvane run` does.
int run_agent() {
    const auto root = qelt_core::resolve_data_root();
    const std::optional<quorvane::CliCommand> command = quorvane::CliCommand{quorvane::cli::Run{}};
    quorvane::set_up_logging(quorvane::logging_plan(command, root), root);
    auto ended = qelt_core::daemon::run_daemon_to_end(root, /*headless=*/true);
    if (!ended) return quorvane::report_failure(ended.error());
    return 0;
}

// Puts STATUS commands c<first>..c<last> on the inbox in batches that fit the subscriber's
// queue, waiting for every result before the next batch.
void handle_commands(qelt_test::FakeZenohRouter& router, int first, int last) {
    const std::string prefix = std::string("ulmex/devices/") + kDevice + "/commands/";
    constexpr int kBatch = 100;
    for (int begin = first; begin <= last; begin += kBatch) {
        const int end = std::min(last, begin + kBatch - 1);
        router.clear_puts();
        std::set<std::string> awaited;
        for (int n = begin; n <= end; ++n) {
            const std::string id = "c" + std::to_string(n);
            awaited.insert(prefix + id + "/result");
            if (router.inject(prefix + "inbox", R"({"id":")" + id + R"(","type":"STATUS"})") != 1)
                give_up("the agent is not subscribed to its inbox");
        }
        const auto deadline = Clock::now() + 30s;
        while (!awaited.empty()) {
            for (const auto& put : router.puts()) awaited.erase(put.key);
            if (awaited.empty()) break;
            if (Clock::now() > deadline) give_up("results missing for " + std::to_string(awaited.size()) + " commands");
            std::this_thread::sleep_for(1ms);
        }
    }
}

int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    const int parsed = std::atoi(value);
    return parsed > 0 ? parsed : fallback;
}

void row(const char* what, const std::string& figure, const char* goal) {
    std::printf("  %-44s %16s   %s\n", what, figure.c_str(), goal);
}

std::string fixed(double value, const char* unit, int digits = 2) {
    char out[64];
    std::snprintf(out, sizeof out, "%.*f %s", digits, value, unit);
    return out;
}

void memory_rows(const std::string& what, const Memory& memory, const char* goal) {
    row(("RSS, " + what).c_str(), fixed(memory.rss / 1024.0, "MiB"), goal);
    row("  PSS (shared pages divided among users)", fixed(memory.pss / 1024.0, "MiB"), "-");
    row("  private", fixed(memory.private_kib / 1024.0, "MiB"), "-");
}

void print_mappings(const char* what, pid_t pid) {
    std::printf("resident memory by mapping, %s (resident, of it private dirty):\n", what);
    int shown = 0;
    for (const auto& mapping : resident_by_mapping(pid)) {
        if (++shown > 20) break;
        std::printf("  %7ld KiB %7ld KiB  %s\n", mapping.rss, mapping.private_dirty, mapping.name.c_str());
    }
    std::printf("\n");
}

long thread_count(pid_t pid) {
    std::error_code ec;
    long count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator(); ++it)
        ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == kAgentFlag) return run_agent();
    const int idle_seconds = env_int("QELT_BENCH_IDLE_SECONDS", 60);
    const int start_runs = env_int("QELT_BENCH_STARTS", 5);
    // QELT_BENCH_SOCKET_TRIPS lowers the count, so that a profile of the bus commands is not
    // drowned in the socket's.
    const int round_trips = std::max(10, env_int("QELT_BENCH_SOCKET_TRIPS", 10000));
    long trips_first_tenth_rss = -1;
    // QELT_BENCH_MAPS=1 also prints where the resident memory goes, mapping by mapping.
    const bool show_maps = std::getenv("QELT_BENCH_MAPS") != nullptr;

    qelt_test::SandboxHome home;
    qelt_test::FakeZenohRouter router;
    qelt_test::FakeControlPlane control;
    control.on("GET", "/devices/agent/latest-version", qelt_test::Reply::json(R"({"latest_version":"2.0.0"})"));
    home.env().set("QELT_API_BASE", control.api_base());
    home.env().set("QELT_VERSION_CHECK_URL", control.api_base() + "/devices/agent/latest-version");

    // Start-up: several launches on fresh data roots, the median and the slowest reported.
    std::vector<double> starts;
    for (int i = 0; i < start_runs; ++i) {
        const fs::path root = home.base() / ("start-" + std::to_string(i));
        write_session(root, router.endpoint(), control);
        std::optional<Agent> program;
        starts.push_back(millis(start_until_status(program, root)));
        program->stop();
    }
    std::sort(starts.begin(), starts.end());

    // The agent waiting for its set-up: a data root without a session.
    Memory waiting;
    {
        const fs::path bare = home.base() / "needs-setup";
        fs::create_directories(bare);
        std::optional<Agent> program;
        start_until_status(program, bare);
        std::this_thread::sleep_for(1s);
        waiting = memory_of(program->pid());
        if (show_maps) print_mappings("waiting for set-up", program->pid());
        program->stop();
    }

    // The measured agent.
    const fs::path root = home.data_root();
    write_session(root, router.endpoint(), control);
    std::optional<Agent> agent;
    const double first_start = millis(start_until_status(agent, root));
    const std::string inbox = std::string("ulmex/devices/") + kDevice + "/commands/inbox";
    if (!router.wait_for_subscriber(inbox, 15s)) give_up("the agent never subscribed to its inbox");
    std::this_thread::sleep_for(1s);  // let the start-up's own work (version check, first status) settle
    const Memory started = memory_of(agent->pid());
    if (show_maps) print_mappings("with a session", agent->pid());

    // The agent lets the HTTP stack go a few seconds after its last control-plane call; the growth
    // figures below are taken after that, so that they show what the requests leave behind.
    const auto close_wait_begin = Clock::now();
    while (read_text("/proc/" + std::to_string(agent->pid()) + "/maps").find("libcurl") != std::string::npos) {
        if (Clock::now() - close_wait_begin > 180s) give_up("the agent kept libcurl open for 3 minutes without a call");
        std::this_thread::sleep_for(200ms);
    }
    const double http_close_seconds = std::chrono::duration<double>(Clock::now() - close_wait_begin).count() + 1.0;
    const Memory closed = memory_of(agent->pid());

    // Status over the control socket, one connection each, as the command line asks it.
    std::vector<double> trips;
    const auto trips_begin = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
        const auto begin = Clock::now();
        if (!status_answers(root)) give_up("Status went unanswered");
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (i + 1 == round_trips / 10) trips_first_tenth_rss = resident_kib(agent->pid()).value_or(-1);
    }
    const double trips_seconds = std::chrono::duration<double>(Clock::now() - trips_begin).count();
    const long rss_socket = resident_kib(agent->pid()).value_or(-1);
    std::sort(trips.begin(), trips.end());

    // STATUS commands over the bus.
    const auto commands_begin = Clock::now();
    const auto commands_cpu_before = cpu_time(agent->pid());
    handle_commands(router, 1, 1000);
    const long rss_1k = resident_kib(agent->pid()).value_or(-1);
    handle_commands(router, 1001, 10000);
    const double commands_seconds = std::chrono::duration<double>(Clock::now() - commands_begin).count();
    const double commands_cpu_us =
        std::chrono::duration<double, std::micro>(cpu_time(agent->pid()) - commands_cpu_before).count() / 10000;
    const long rss_10k = resident_kib(agent->pid()).value_or(-1);
    const long anon_10k = status_kib(agent->pid(), "RssAnon").value_or(-1);

    std::this_thread::sleep_for(1s);
    const auto cpu_before = cpu_time(agent->pid());
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const auto cpu_used = cpu_time(agent->pid()) - cpu_before;
    const auto wall = Clock::now() - wall_before;
    const double idle_percent = 100.0 * std::chrono::duration<double>(cpu_used).count() /
                                std::chrono::duration<double>(wall).count();
    const Memory idle = memory_of(agent->pid());
    if (show_maps) print_mappings("connected, after the idle period", agent->pid());
    const long threads = thread_count(agent->pid());

    agent->stop();

    // An agent whose bus is down: its session names an endpoint where nothing listens, so it
    // stays in its reconnect ticks, each of which asks the control plane for the catalogue.
    const int outage_seconds = env_int("QELT_BENCH_OUTAGE_SECONDS", 65);
    std::vector<long> outage_rss;
    std::vector<long> outage_rss_closed;
    int curl_mapped_samples = 0;
    {
        const fs::path outage_root = home.base() / "bus-down";
        write_session(outage_root, "tcp/127.0.0.1:" + std::to_string(qelt_test::free_loopback_port()), control);
        std::optional<Agent> down;
        start_until_status(down, outage_root);
        const auto outage_end = Clock::now() + std::chrono::seconds(outage_seconds);
        while (Clock::now() < outage_end) {
            std::this_thread::sleep_for(250ms);
            const long rss = resident_kib(down->pid()).value_or(-1);
            outage_rss.push_back(rss);
            if (read_text("/proc/" + std::to_string(down->pid()) + "/maps").find("libcurl") != std::string::npos) {
                ++curl_mapped_samples;
            } else {
                outage_rss_closed.push_back(rss);
            }
        }
        down->stop();
    }
    std::sort(outage_rss.begin(), outage_rss.end());
    std::sort(outage_rss_closed.begin(), outage_rss_closed.end());

    std::printf("%s, headless, with a session on the fake Zenoh router\n\n",
                g_own_executable ? "the daemon in a process of its own (this program as `run`)" : "quorvane run");
    std::printf("  %-44s %16s   %s\n", "measure", "figure", "goal");
    row("start to first Status answered (median)", fixed(starts[starts.size() / 2], "ms"), "< 50 ms");
    row(("start to first Status answered (max of " + std::to_string(start_runs) + ")").c_str(),
        fixed(starts.back(), "ms"), "< 50 ms");
    row("start to first Status, measured agent", fixed(first_start, "ms"), "< 50 ms");
    memory_rows("waiting for set-up", waiting, "< 14 MiB");
    memory_rows("session, 1 s after start-up", started, "-");
    row("HTTP stack closed after start-up", fixed(http_close_seconds, "s", 0), "a few seconds after the last call");
    memory_rows("session, HTTP stack closed", closed, "< 12 MiB");
    row("RSS after 10,000 Status over the socket", fixed(rss_socket / 1024.0, "MiB"), "-");
    row("  growth over the last 9,000 of them", std::to_string(rss_socket - trips_first_tenth_rss) + " KiB", "0 (noise only)");
    row("RSS after 1,000 bus commands", fixed(rss_1k / 1024.0, "MiB"), "-");
    row("RSS after 10,000 bus commands", fixed(rss_10k / 1024.0, "MiB"), "no growth from 1,000");
    row("  growth from 1,000 to 10,000", std::to_string(rss_10k - rss_1k) + " KiB", "0 (noise only)");
    row("  anonymous (RssAnon) after 10,000", fixed(anon_10k / 1024.0, "MiB"), "-");
    memory_rows("session, after the idle period", idle, "< 12 MiB");
    row("threads while idle", std::to_string(threads), "-");
    row("Status over the socket per second", fixed(round_trips / trips_seconds, "/s", 0), "-");
    row("bus commands handled per second (batches of 100)", fixed(10000 / commands_seconds, "/s", 0), "-");
    row("agent CPU per bus command", fixed(commands_cpu_us, "us", 1), "<= 100 us");
    row("Status round trip, median", fixed(trips[trips.size() / 2], "us", 0), "-");
    row("Status round trip, p99", fixed(trips[std::min(trips.size() - 1, trips.size() * 99 / 100)], "us", 0), "-");
    row(("CPU while idle over " + std::to_string(idle_seconds) + " s").c_str(),
        fixed(idle_percent, "% core", 3), "< 0.1 % of one core over 60 s");
    row("CPU time used while idle", fixed(std::chrono::duration<double, std::milli>(cpu_used).count(), "ms"), "-");
    if (!outage_rss.empty()) {
        row(("RSS, bus down, max over " + std::to_string(outage_seconds) + " s").c_str(),
            fixed(outage_rss.back() / 1024.0, "MiB"), "< 16 MiB");
        row("  median", fixed(outage_rss[outage_rss.size() / 2] / 1024.0, "MiB"), "< 16 MiB");
        if (!outage_rss_closed.empty()) {
            row("  median while the HTTP stack is closed", fixed(outage_rss_closed[outage_rss_closed.size() / 2] / 1024.0, "MiB"),
                "-");
        }
        row("  share of the time libcurl was mapped",
            fixed(100.0 * curl_mapped_samples / static_cast<double>(outage_rss.size()), "%", 0), "well below 100 %");
    }
    return 0;
}
