#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "status/status_record.hpp"

// The `status` command: the running agent's snapshot, or the last one it wrote, as a
// report for people, as JSON, or packed into a diagnostics file.
namespace quorvane {

// Wall-clock seconds since the epoch, or none when the clock reads before it.
std::optional<std::uint64_t> wall_clock_unix();

// Where a printed snapshot came from.
struct LiveSnapshot {};
struct LastKnownSnapshot {
    // The age of state/status.json in seconds; none when its time can't be read or lies ahead.
    std::optional<std::uint64_t> age_secs;
};

// "42s ago", "3m ago", "5h ago", "2d ago" (whole units).
std::string format_age(std::uint64_t seconds);
// "512.0 MB" up to 999,999,999 bytes, "1.5 GB" above (decimal units).
std::string format_size(std::uint64_t bytes);
// "59 s", "2 min", "1 h 0 min": a started minute counts as a whole one.
std::string format_duration(std::uint64_t seconds);
// "{name} ({device}), {free} free" for each GPU.
std::vector<std::string> format_gpu_lines(const std::vector<qelt_core::status::GpuView>& gpus);
// "CPU only" for none, else the GPU lines joined with "; ".
std::string format_gpu_summary(const std::vector<qelt_core::status::GpuView>& gpus);

// The model's one-line status: "{name}{ (size)} [{pipeline}]: {state}". `now_unix` is the
// wall clock for a download's retry time (none: the clock can't be read).
std::string format_model_line(const qelt_core::status::StatusSnapshot& snapshot,
                              const qelt_core::status::ModelView& model, std::optional<std::uint64_t> now_unix);
std::string format_model_line(const qelt_core::status::StatusSnapshot& snapshot,
                              const qelt_core::status::ModelView& model);

// The health lines of the report: verdict, conditions, up to ten recent problems, and the
// log folder when the agent is not healthy.
void print_health_section(std::ostream& out, const qelt_core::status::Health& health,
                          const std::filesystem::path& root, std::optional<std::uint64_t> now_unix);

// The whole human report of a snapshot. The session under `root` is read only for a
// snapshot with a device, to show a control plane other than the built-in one.
std::string format_status_report(const qelt_core::status::StatusSnapshot& snapshot,
                                 const std::variant<LiveSnapshot, LastKnownSnapshot>& source,
                                 const std::filesystem::path& root, std::optional<std::uint64_t> now_unix);

// The `status` command. The agent not running is no failure: the last snapshot it wrote is
// shown, or "quorvane not running". Fails when the diagnostics file can't be written: it is
// written owner-only as a new regular file, never over a device, a FIFO, a link or a directory,
// and over an existing regular file only with `force`.
boost::asio::awaitable<qelt_core::Status> run_status(bool json, std::optional<std::filesystem::path> diagnostics,
                                                     std::filesystem::path root, std::ostream& out,
                                                     bool force = false);

}  // namespace quorvane
