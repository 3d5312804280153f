#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "routing/breaker.hpp"
#include "status/status_record.hpp"
#include "transport/http/client.hpp"

// Whether a started sidecar serves yet: a child that runs may still be loading, never listen,
// or hang. Its own health endpoint decides, asked by a probe task the engine starts with each
// child; until it answers the engine is starting, and past the start limit it has failed.
namespace qelt_core::engines {

// The start limit unless QELT_ENGINE_START_LIMIT_SECS says otherwise.
inline constexpr std::chrono::seconds kDefaultStartLimit{120};
inline constexpr std::chrono::milliseconds kHealthProbeSpacing{200};
inline constexpr std::size_t kFailureLogLines = 5;

std::chrono::seconds engine_start_limit();

enum class ReadinessPhase { none, starting, serving, failed };

// One engine's readiness, shared by the engine and its probe task (both on the reconciler's
// strand). A new start or a stop moves `generation` on, which ends an older probe.
struct ReadinessBoard {
    std::uint64_t generation = 0;
    ReadinessPhase phase = ReadinessPhase::none;
    Clock::Instant since{};
    std::string detail;  // failed: why, with the last lines of the engine's log
    std::optional<std::string> crash_loop;  // set by the supervisor while it holds a restart back
    std::vector<std::string> models;        // the aliases the child serves
    std::vector<std::string> skipped;       // "alias: why" of the models it was given and refused
    // The local destination's state is published here for the gateway (language models only).
    std::shared_ptr<routing::Breaker> breaker;
};

// What the board says to the gateway; nothing when it has no breaker.
void publish_readiness(const ReadinessBoard& board);

// A stop: nothing runs, so the board is idle for the gateway.
void readiness_stopped(ReadinessBoard& board);

// Starts a probe of `http://127.0.0.1:{port}{path}` on the calling coroutine's executor, every
// 200 ms until it answers 200 (serving: "engine is serving") or `limit` passes (failed:
// "did not become healthy within {N} s" and the last lines of `log`). The board is starting
// from now on.
// The probe ends early once the child (`pid`) has exited: it has then failed ("exited before
// its health check answered").
boost::asio::awaitable<void> start_readiness_probe(std::shared_ptr<ReadinessBoard> board, transport::http::Client client,
                                                   std::uint16_t port, std::string path, std::filesystem::path log,
                                                   std::string engine, std::chrono::milliseconds limit, int pid);

// The supervisor's fields of a health entry: state, how long, detail and what was skipped.
void fill_readiness(status::EngineHealth& health, const ReadinessBoard& board, Clock::Instant now);

// The last `count` lines of a log file ("" when it cannot be read), control characters other
// than line breaks shown escaped.
std::string last_log_lines(const std::filesystem::path& log, std::size_t count);

}  // namespace qelt_core::engines
