/*
 * Follows a started engine until it answers its health check, exits or runs out of time, and
 * reports the result to the gateway and the status. start_readiness_probe marks the shared board
 * as starting and launches a detached Probe, which writes the outcome back to the board. A
 * generation number on the board retires old probes: each new probe and each stop raises it.
 * Nothing here locks the board, so the probe and the code that changes the board must not run at
 * the same time on different threads.
 */
#include "engines/readiness.hpp"

#include <charconv>
#include <fstream>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engines/sidecar.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"
#include "system/process_group.hpp"

namespace qelt_core::engines {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;

namespace {

constexpr std::string_view kStartLimitEnv = "QELT_ENGINE_START_LIMIT_SECS";
constexpr std::chrono::seconds kProbeRequestLimit{2};

routing::LocalEnginePhase gateway_phase(const ReadinessBoard& board) {
    // A crash loop outranks the phase, which may still say starting or failed from the last
    // attempt.
    if (board.crash_loop) return routing::LocalEnginePhase::crash_loop;
    switch (board.phase) {
        case ReadinessPhase::starting: return routing::LocalEnginePhase::starting;
        case ReadinessPhase::serving: return routing::LocalEnginePhase::serving;
        case ReadinessPhase::failed: return routing::LocalEnginePhase::failed;
        default: return routing::LocalEnginePhase::idle;
    }
}

// Owns all it needs, because it runs on after start_readiness_probe has returned.
struct Probe {
    std::shared_ptr<ReadinessBoard> board;
    std::uint64_t generation;
    http::Client client;
    std::string url;
    fs::path log;
    std::string engine;
    std::chrono::milliseconds limit;
    int pid;

    // A probe started as generation 3 finds 4 on the board after a stop or a new start, and ends
    // without writing anything.
    bool current() const { return board->generation == generation; }

    void failed(std::string why) {
        board->phase = ReadinessPhase::failed;
        board->since = std::chrono::steady_clock::now();
        board->detail = std::move(why);
        // An empty or unreadable log adds nothing, and the detail is then the bare reason.
        if (const std::string tail = last_log_lines(log, kFailureLogLines); !tail.empty()) {
            board->detail += "; last log lines:\n" + tail;
        }
        log::warn(kEnginesTarget, "engine failed to start", {log::field("engine", engine), log::field("reason", board->detail)});
        publish_readiness(*board);
    }

    asio::awaitable<bool> answers() {
        http::Request request("GET", url);
        request.timeout = std::chrono::duration_cast<http::Duration>(kProbeRequestLimit);
        request.connect_timeout = std::chrono::duration_cast<http::Duration>(kProbeRequestLimit);
        // The address is on this machine, where a configured proxy could not reach the engine.
        request.bypass_proxy = true;
        auto fetching = client.fetch(std::move(request));
        auto reply = co_await std::move(fetching);
        // No reply, as while the port is not yet open, counts like any status other than 200: not
        // healthy yet.
        co_return reply && reply->status == 200;
    }

    asio::awaitable<void> operator()() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!current()) co_return;
            const bool healthy = co_await answers();
            // Checked again because the engine may have been stopped or replaced during the
            // request; an old probe would otherwise overwrite the newer state.
            if (!current()) co_return;
            if (healthy) {
                board->phase = ReadinessPhase::serving;
                board->since = std::chrono::steady_clock::now();
                log::info(kEnginesTarget, "engine is serving", {log::field("engine", engine)});
                publish_readiness(*board);
                co_return;
            }
            // Noticing the exit here reports a crashed engine at once instead of at the deadline.
            if (!system::process_running(pid)) {
                failed("exited before its health check answered");
                co_return;
            }
            // Tested after the request, so even a limit of zero gets one try, and a failure can
            // come somewhat later than the limit.
            if (std::chrono::steady_clock::now() >= deadline) {
                failed(fmt::format("did not become healthy within {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
                co_return;
            }
            timer.expires_after(kHealthProbeSpacing);
            auto waiting = timer.async_wait(asio::use_awaitable);
            co_await std::move(waiting);
        }
    }
};

}  // namespace

// Takes only a whole positive number: "90" gives 90 s, while "90s", "0", "-5" and a value too
// large for 32 bits give the default.
std::chrono::seconds engine_start_limit() {
    const auto text = env_text(kStartLimitEnv);
    std::uint32_t secs = 0;
    if (text && !text->empty()) {
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
        if (ec == std::errc() && end == text->data() + text->size() && secs > 0) return std::chrono::seconds(secs);
    }
    return kDefaultStartLimit;
}

void publish_readiness(const ReadinessBoard& board) {
    if (!board.breaker) return;
    routing::LocalEngineState state;
    state.phase = gateway_phase(board);
    state.since = board.since;
    state.detail = board.crash_loop ? *board.crash_loop : board.detail;
    state.models = board.models;
    routing::set_local_engine_state(*board.breaker, std::move(state));
}

void readiness_stopped(ReadinessBoard& board) {
    // Retires a probe that is still waiting. The skipped list is not cleared here, so refusals
    // stay visible after a stop.
    ++board.generation;
    board.phase = ReadinessPhase::none;
    board.since = std::chrono::steady_clock::now();
    board.detail.clear();
    board.models.clear();
    board.crash_loop.reset();
    publish_readiness(board);
}

asio::awaitable<void> start_readiness_probe(std::shared_ptr<ReadinessBoard> board, http::Client client, std::uint16_t port,
                                            std::string path, fs::path log, std::string engine,
                                            std::chrono::milliseconds limit, int pid) {
    // Raising the number ends the earlier probe at its next check. The models on the board are
    // left as they are.
    const std::uint64_t generation = ++board->generation;
    board->phase = ReadinessPhase::starting;
    board->since = std::chrono::steady_clock::now();
    board->detail.clear();
    publish_readiness(*board);
    const auto executor = co_await asio::this_coro::executor;
    // The board pointer is moved away here, so it must be published before this line.
    Probe probe{std::move(board), generation, std::move(client), fmt::format("http://127.0.0.1:{}{}", port, path),
                std::move(log), std::move(engine), limit, pid};
    asio::co_spawn(executor, std::move(probe), asio::detached);
}

void fill_readiness(status::EngineHealth& health, const ReadinessBoard& board, Clock::Instant now) {
    health.skipped = board.skipped;
    if (board.crash_loop) {
        health.state = "crash loop";
        health.detail = *board.crash_loop;
    } else if (board.phase == ReadinessPhase::starting) {
        health.state = "starting";
    } else if (board.phase == ReadinessPhase::serving) {
        health.state = "serving";
    } else if (board.phase == ReadinessPhase::failed) {
        health.state = "failed";
        health.detail = board.detail;
    }
    // Without a state there is no age to report. A start later than now counts as 0, since a
    // negative value would turn into a huge unsigned number; 90.7 s becomes 90.
    if (!health.state.empty()) {
        health.state_secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::max(now - board.since, Clock::Duration::zero())).count());
    }
}

// Reads the whole file but holds at most count + 1 lines: with count 2, the lines a, b, c give b
// and c.
std::string last_log_lines(const fs::path& log, std::size_t count) {
    std::ifstream in(log, std::ios::binary);
    if (!in) return {};
    std::deque<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(std::move(line));
        if (lines.size() > count) lines.pop_front();
    }
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out += '\n';
        for (const char c : l) {
            const auto byte = static_cast<unsigned char>(c);
            // Control bytes become visible text, a tab \x09 and an escape \x1b, so that log
            // content cannot steer a terminal. Bytes from 0x80 up pass through, which keeps UTF-8
            // intact.
            if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\x{:02x}", byte);
            else out += c;
        }
    }
    return out;
}

}  // namespace qelt_core::engines
