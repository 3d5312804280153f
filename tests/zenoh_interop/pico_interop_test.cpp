// The agent against a Zenoh implementation written by others: a zenoh-pico peer (built out
// of its own tree, see tests/zenoh_interop/pico_peer) listens on loopback in the place of
// the bus router, and the real `quorvane run` connects to it, takes commands from it and
// reports to it, through kills and restarts of the peer.
#include <gtest/gtest.h>

#ifndef QELT_PICO_PEER

// Without a peer program to start, the suite still has one test, which reports itself as skipped
// with the way to enable it.
TEST(ZenohInterop, AgainstZenohPico) {
    GTEST_SKIP() << "zenoh-pico is not configured: configure with -DQELT_ZENOH_PICO_DIR=<zenoh-pico source tree> "
                    "(scripts/test does so when ../shared/oracles/zenoh-pico exists)";
}

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = qelt_core::json;

// The enrolment reply hands this id to the agent, and the keys below contain it. The control plane
// paths in SetUp and the metrics prefix spell it out as well, so they have to change together.
constexpr const char* kDevice = "dev-pico";
constexpr const char* kInbox = "ulmex/devices/dev-pico/commands/inbox";
constexpr const char* kLifecycle = "ulmex/devices/dev-pico/status";
constexpr const char* kLogs = "ulmex/devices/dev-pico/logs";

// Payloads cross the command pipe and the peer's output as hex, since a raw newline or space would
// break the line format. Going through unsigned char keeps bytes from 0x80 up as two digits: 0xe2
// becomes "e2".
std::string hex_of(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::string bytes_of_hex(std::string_view hex) {
    std::string out;
    // Takes two digits at a time, so "7b7d" gives "{}"; a single digit left at the end has no
    // partner and is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

struct Sample {
    std::string key;
    std::string payload;
};

// One run of the pico peer: its samples as they arrive, and puts through a command pipe.
class PicoPeer {
public:
    // The generation is part of the pipe's name, so a restarted peer never shares a pipe with the
    // one before it. The pipe has to exist before the spawn because its path is one of the peer's
    // arguments.
    PicoPeer(const qelt_test::TempDir& dir, std::uint16_t port, int generation)
        : fifo_(dir.path() / fmt::format("pico-{}.cmd", generation)) {
        ::mkfifo(fifo_.c_str(), 0600);
        qelt_core::system::ProcessSpec spec;
        spec.program = QELT_PICO_PEER;
        spec.args = {fmt::format("tcp/127.0.0.1:{}", port), "ulmex/**", fifo_.string()};
        // Standard output is the channel back from the peer: the line "ready", an answer to each
        // put, and a line per sample. read_lines() takes it apart.
        spec.stdout_to = qelt_core::system::Redirect::capture();
        spec.stderr_to = qelt_core::system::Redirect::null();
        auto started = qelt_core::system::Process::spawn(spec);
        if (!started) {
            // A fatal assertion can't be used in a constructor, so the failure is recorded here
            // and no reader is started. wait_ready() then gets no line and returns false at its
            // limit.
            ADD_FAILURE() << "pico peer did not start: " << started.error().text();
            return;
        }
        process_ = std::move(*started);
        out_ = process_.take_stdout();
        // Started in the body, when all members exist: reader_ is declared ahead of the mutex, the
        // condition variable and the vectors that the thread uses.
        reader_ = std::thread([this] { read_lines(); });
    }

    // The reader must be joined before the members go, as destroying a joinable std::thread ends
    // the program.
    ~PicoPeer() { kill(); }

    bool wait_ready() {
        if (!wait_line([](const std::string& line) { return line == "ready"; }, 20s)) return false;
        // Opening a FIFO for writing blocks until some process opens it for reading, hence the
        // wait for "ready" first. O_CLOEXEC keeps the write end out of programs started later,
        // which would otherwise hold the pipe open after kill() closes it.
        commands_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        return commands_ >= 0;
    }

    // The peer's own put, as a control plane behind a router would make it.
    bool put(const std::string& key, std::string_view payload) {
        // Counted before the command is written. A quick answer could otherwise be included in the
        // count, and the wait below would look for one more that never comes.
        std::size_t before;
        {
            std::lock_guard lock(mutex_);
            before = put_answers_.size();
        }
        const std::string line = fmt::format("put {} {}\n", key, hex_of(payload));
        std::size_t written = 0;
        // A write may take just part of the line, and lines get long: a 65,536-byte payload alone
        // is 131,072 hex digits.
        while (written < line.size()) {
            const auto n = ::write(commands_, line.data() + written, line.size() - written);
            if (n <= 0) return false;
            written += static_cast<std::size_t>(n);
        }
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [&] { return put_answers_.size() > before; })) return false;
        // The newest answer belongs to this command as long as one put is under way at a time; the
        // tests make them one after another.
        return put_answers_.back() == "put ok";
    }

    // Returns the oldest sample that fits, including one that arrived before the call, since
    // samples are kept for the life of the peer. It borrows the loop of wait_line() and ignores
    // the line itself; this works because a sample's line is stored under the same lock as the
    // sample. The predicate runs with that lock held, so it must not call back into the peer.
    std::optional<Sample> wait_sample(const std::function<bool(const Sample&)>& wanted,
                                      std::chrono::milliseconds limit = 30s) {
        std::optional<Sample> found;
        wait_line(
            [&](const std::string&) {
                for (const auto& s : samples_) {
                    if (wanted(s)) {
                        found = s;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    // The order matters: the reader leaves its loop when the peer's output ends, so joining it
    // before the process is gone could wait forever. Each step checks its own state, so the
    // destructor can run this again after a test has called it.
    void kill() {
        if (commands_ >= 0) ::close(commands_);
        commands_ = -1;
        if (process_.pid() > 0 && process_.running()) process_.kill_and_reap();
        if (reader_.joinable()) reader_.join();
    }

private:
    void read_lines() {
        // Holds the unfinished end of a line between reads, since a read can stop in the middle of
        // a line or bring several at once.
        std::string pending;
        char buffer[65536];
        while (true) {
            const auto n = ::read(out_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                std::lock_guard lock(mutex_);
                if (line.starts_with("put ")) put_answers_.push_back(line);
                if (line.starts_with("sample ")) {
                    // The key starts at 7, after "sample ", and runs to the next space. For
                    // "sample a/b 7b7d" that space is at 10, so the key is the 3 characters "a/b"
                    // and the rest decodes to "{}".
                    const auto space = line.find(' ', 7);
                    samples_.push_back({line.substr(7, space - 7), bytes_of_hex(line.substr(space + 1))});
                }
                // Moved only after the parsing above has finished with it, and under the same
                // lock, so a waiter sees the line and its parsed form together.
                lines_.push_back(std::move(line));
                changed_.notify_all();
            }
        }
    }

    bool wait_line(const std::function<bool(const std::string&)>& check, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // Every wake-up goes through all lines from the start, so a line that came before the call
        // counts too. False means the limit passed.
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& l : lines_) {
                if (check(l)) return true;
            }
            return false;
        });
    }

    std::filesystem::path fifo_;
    qelt_core::system::Process process_;
    qelt_core::system::UniqueFd out_;
    int commands_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::string> put_answers_;
    std::vector<Sample> samples_;
};

std::optional<json::Value> json_of(const Sample& s) {
    auto parsed = json::parse_json(s.payload);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A payload that isn't JSON, or lacks the member, gives false and no test failure, because this
// serves as a filter over samples of other kinds.
bool has_member(const Sample& s, const char* name, const json::Value& value) {
    auto parsed = json_of(s);
    if (!parsed) return false;
    const auto* member = parsed->find(name);
    return member != nullptr && *member == value;
}

class ZenohInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // Chosen once per test and used by each peer in it, so a restarted peer is found at the
        // address the agent was given at enrolment.
        port_ = qelt_test::free_loopback_port();
        plane_.on("POST", "/devices/enroll",
                  qelt_test::Reply::json(fmt::format(
                      R"({{"device_id":"{}","api_key":"key-pico","device_name":"pico-box","config":{{"schema_version":3,)"
                      R"("transport":{{"kind":"zenoh","endpoints":["tcp/127.0.0.1:{}"],"username":"","password":""}}}}}})",
                      kDevice, port_)));
        plane_.on("PUT", "/agent/dev-pico/status", qelt_test::Reply::empty(204));
        plane_.on("GET", "/agent/dev-pico/available-models", qelt_test::Reply::json(R"({"models":[]})"));
        env_ = {{"QELT_API_BASE", plane_.api_base()},
                {"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())},
                {"QELT_LOG", "info"}};
        // Has to run before any `run`: the enrolment reply is what gives the agent its device id
        // and the peer's endpoint. A fatal failure in SetUp keeps the test body from running.
        const auto enrolled = qelt_test::run_program({"register", "--fleet-key", "fleet-pico"}, env_);
        ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    }

    // Any earlier peer must have been killed first, as the new one listens on the same port. The
    // check is non-fatal because a function that returns a value can't use a fatal assertion.
    std::unique_ptr<PicoPeer> start_peer() {
        auto peer = std::make_unique<PicoPeer>(dir_, port_, generation_++);
        EXPECT_TRUE(peer->wait_ready()) << "the pico peer did not come up";
        return peer;
    }

    static std::string command(const std::string& id, const std::string& type, std::size_t padding = 0) {
        // The closing brace is added at the end so that the optional note can go in between.
        // Without padding the result is {"id":"c-0","type":"STATUS"}.
        std::string out = fmt::format(R"({{"id":"{}","type":"{}")", id, type);
        if (padding > 0) out += fmt::format(R"(,"note":"{}")", std::string(padding, 'p'));
        return out + "}";
    }

    // A command put by the peer is answered on its result key.
    static bool answered(PicoPeer& peer, const std::string& id, std::string_view type, std::size_t padding = 0) {
        if (!peer.put(kInbox, command(id, std::string(type), padding))) {
            ADD_FAILURE() << "the pico peer could not put the command " << id;
            return false;
        }
        const std::string result_key = fmt::format("ulmex/devices/{}/commands/{}/result", kDevice, id);
        // Tells only that a result came, not what it says, so a refusal counts as an answer. Ids
        // must differ within one peer's life, or an older result would match at once.
        return peer.wait_sample([&](const Sample& s) { return s.key == result_key; }).has_value();
    }

    static bool online_announced(PicoPeer& peer) {
        return peer.wait_sample([](const Sample& s) {
                       // The online and offline announcements share this key, so the status has to
                       // be looked at too.
                       return s.key == kLifecycle && has_member(s, "status", json::Value("online"));
                   })
            .has_value();
    }

    qelt_test::SandboxHome home_;
    qelt_test::TempDir dir_;
    qelt_test::FakeControlPlane plane_;
    qelt_test::EnvChanges env_;
    std::uint16_t port_ = 0;
    int generation_ = 0;
};

TEST_F(ZenohInterop, ConnectsOnTheFirstAttemptAndAnswersAStatusCommand) {
    auto peer = start_peer();
    qelt_test::Program agent({"run"}, env_);
    ASSERT_TRUE(online_announced(*peer)) << agent.out() << agent.err();
    ASSERT_TRUE(answered(*peer, "c-status", "STATUS"));
    auto result = peer->wait_sample([](const Sample& s) { return s.key.ends_with("/commands/c-status/result"); });
    ASSERT_TRUE(result);
    EXPECT_TRUE(has_member(*result, "status", json::Value("completed"))) << result->payload;
    // The metrics tick's sample, under its own time-stamped key.
    auto metrics = peer->wait_sample([](const Sample& s) { return s.key.starts_with("ulmex/devices/dev-pico/metrics/"); });
    ASSERT_TRUE(metrics) << agent.out();
    EXPECT_TRUE(json_of(*metrics).has_value()) << metrics->payload;
    // The peer was up before the agent started, so even one failed connection attempt in the log
    // is an error here.
    const auto log = agent.out() + agent.err();
    EXPECT_EQ(log.find("zenoh connect failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("malformed message"), std::string::npos) << log;

    // The peer stays up during the agent's shutdown so that it can still receive the offline
    // announcement.
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait(20s));
    EXPECT_TRUE(peer->wait_sample([](const Sample& s) {
        return s.key == kLifecycle && has_member(s, "status", json::Value("offline"));
    }));
}

TEST_F(ZenohInterop, CommandsAndLogRecordsLargerThanABatchArriveWhole) {
    auto peer = start_peer();
    qelt_test::Program agent({"run"}, env_);
    ASSERT_TRUE(online_announced(*peer)) << agent.out() << agent.err();
    // An unknown command type is refused input: its warning, the first of its kind, quotes
    // only the start of it (the padded commands below are refused for their padding, and
    // their warnings of the same kind wait out the minute).
    const std::string big_type(20'000, 't');
    ASSERT_TRUE(peer->put(kInbox, command("c-warn", big_type)));
    auto warning = peer->wait_sample([&](const Sample& s) {
        return s.key == kLogs && s.payload.find("invalid command") != std::string::npos;
    });
    ASSERT_TRUE(warning) << agent.out();
    // The quote keeps the first 128 bytes of the type and then gives its full length, so the
    // record stays below 1024 bytes although the command held 20,000.
    EXPECT_NE(warning->payload.find(std::string(128, 't') + "… (20000 bytes)"), std::string::npos)
        << warning->payload.substr(0, 400);
    EXPECT_LT(warning->payload.size(), 1024u);
    // The sizes climb from a short note to 65,536 bytes, one more than a 16-bit length can
    // express. The size is also part of the id, which gives each command its own result key.
    for (std::size_t size : {100u, 2'000u, 20'000u, 65'536u}) {
        EXPECT_TRUE(answered(*peer, fmt::format("c-{}", size), "STATUS", size)) << size << " bytes\n" << agent.out();
    }
    // A command accepted with a 20 KB pipeline id comes back in the agent's log record of it,
    // which is as large.
    const std::string big_id(20'000, 'p');
    ASSERT_TRUE(peer->put(kInbox, fmt::format(R"({{"id":"c-log","type":"CANCEL_DEPLOY","pipeline_id":"{}"}})", big_id)));
    // Looks for the complete id, so a record that lost any part of those 20,000 bytes would not
    // match.
    auto record = peer->wait_sample(
        [&](const Sample& s) { return s.key == kLogs && s.payload.find(big_id) != std::string::npos; });
    ASSERT_TRUE(record) << agent.out();
    EXPECT_TRUE(json_of(*record).has_value()) << record->payload.substr(0, 200);
}

// Three restarts here; QELT_ZENOH_INTEROP_RESTARTS=20 makes the longer run outside CI.
int restarts_asked() {
    const char* asked = std::getenv("QELT_ZENOH_INTEROP_RESTARTS");
    const int n = asked ? std::atoi(asked) : 0;
    // An unset variable, text that atoi reads as 0, and a negative number all fall back to 3.
    return n > 0 ? n : 3;
}

TEST_F(ZenohInterop, AnswersAndAnnouncesOnlineAgainAfterEachRestartOfTheRouter) {
    auto peer = start_peer();
    qelt_test::Program agent({"run"}, env_);
    ASSERT_TRUE(online_announced(*peer)) << agent.out() << agent.err();
    ASSERT_TRUE(answered(*peer, "c-0", "STATUS"));
    const int restarts = restarts_asked();
    for (int restart = 1; restart <= restarts; ++restart) {
        // Killed explicitly first: the assignment below destroys the old peer only once the new
        // one has started, and by then both would have wanted the same port.
        peer->kill();
        peer = start_peer();
        // A new peer begins with no samples, so this can be met only by an announcement made after
        // the restart.
        ASSERT_TRUE(online_announced(*peer)) << "restart " << restart << "\n" << agent.out() << agent.err();
        ASSERT_TRUE(answered(*peer, fmt::format("c-{}", restart), "STATUS")) << "restart " << restart;
    }
    // The same agent process has to last through all the restarts.
    ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
}

// What `quorvane status --json` says of the bus, once it says `connected`, within 30 s.
bool status_says_connected(const qelt_test::EnvChanges& env, bool connected) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        const auto status = qelt_test::run_program({"status", "--json"}, env);
        // Output that doesn't parse or lacks the member is no failure, just a reason to ask again
        // until the time is up.
        if (auto value = json::parse_json(status.out); value) {
            if (const auto* member = value->find("transport_connected"); member && *member == json::Value(connected)) {
                return true;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The router away for 3 s: the agent's status says disconnected while nothing listens, and
// the device is online again, answering, once a new peer is there.
TEST_F(ZenohInterop, StatusSaysDisconnectedDuringAThreeSecondOutage) {
    auto peer = start_peer();
    qelt_test::Program agent({"run"}, env_);
    ASSERT_TRUE(online_announced(*peer)) << agent.out() << agent.err();
    ASSERT_TRUE(status_says_connected(env_, true)) << agent.out();
    peer->kill();
    const auto lost_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(status_says_connected(env_, false)) << agent.out();
    // The 3 s run from the kill, so the time already spent waiting for the first disconnected
    // status counts toward them; if that took longer, this returns at once.
    std::this_thread::sleep_until(lost_at + 3s);
    EXPECT_TRUE(status_says_connected(env_, false)) << "still down at the end of the outage";
    peer = start_peer();
    ASSERT_TRUE(online_announced(*peer)) << agent.out() << agent.err();
    ASSERT_TRUE(status_says_connected(env_, true)) << agent.out();
    ASSERT_TRUE(answered(*peer, "c-back", "STATUS")) << agent.out();
}

}  // namespace

#endif
