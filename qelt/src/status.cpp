/*
 * Asks the running agent for its snapshot and falls back to the status file when the agent is not
 * running. Either way the snapshot and a note of its source go to one of three outputs: a
 * diagnostics file, JSON or a text report. The formatting functions take the current time as a
 * parameter, so that one report measures all its ages against the same moment. An agent that is
 * there but gives no snapshot is an error and never leads to the file.
 */
#include "status.hpp"

#include "foundation/read_file.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_client.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "json/json.hpp"
#include "model_views.hpp"
#include "onboard/session_file.hpp"
#include "foundation/directories.hpp"
#include "system/files.hpp"
#include "telemetry/diagnostics.hpp"

namespace quorvane {

namespace fs = std::filesystem;
using qelt_core::status::EngineHealth;
using qelt_core::status::GpuView;
using qelt_core::status::ModelView;
using qelt_core::status::StatusSnapshot;

namespace {

// Limits only what is printed; the JSON output is built from the whole snapshot without this
// limit.
constexpr std::size_t kRecentProblemsShown = 10;

// A negative count would wrap to a huge number in the unsigned result, so a clock before the epoch
// gives none.
std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

// The first matching condition decides the text, so the order matters: a download in progress
// hides everything else, and the serving details are reached only for an installed model whose
// engine runs it.
std::string model_state(const StatusSnapshot& snapshot, const ModelView& model, std::optional<std::uint64_t> now) {
    if (model.progress) {
        const auto& progress = *model.progress;
        std::string text = fmt::format("{} {}%", progress.stage, progress.pct);
        if (progress.bytes_per_sec) text += fmt::format(", {}/s", format_size(*progress.bytes_per_sec));
        if (progress.eta_secs) text += fmt::format(", {} left", format_duration(*progress.eta_secs));
        return text;
    }
    if (!model.installed && model.retry_at) {
        // The retry time is an absolute time in seconds, and the comparison keeps the unsigned
        // subtraction from wrapping once it has passed. With a retry at 1000 and now at 940 the
        // wait is 60, shown as "1 min"; with now at 1010 it is 0, shown as "0 s". Without a clock,
        // now counts as 0.
        const std::uint64_t wait = now ? (*model.retry_at > *now ? *model.retry_at - *now : 0) : *model.retry_at;
        return fmt::format("download retries in {}", format_duration(wait));
    }
    if (!model.installed) return "not installed";
    if (!model.serving) return "installed";
    // The serving flag alone is not enough: the engines in the same snapshot must also bear it
    // out.
    if (!engine_runs_model(snapshot, model)) return "not running (engine stopped)";
    // A model that has an inference value is described by it alone, even if it also has a port.
    if (model.inference) return *model.inference ? "running inference" : "loaded (inference off)";
    if (!model.port) return "serving";
    // The optional parts are appended in turn, as in "serving on 8080, context 4096, ready".
    std::string text = fmt::format("serving on {}", *model.port);
    if (model.context) text += fmt::format(", context {}", *model.context);
    if (model.state) text += fmt::format(", {}", *model.state);
    return text;
}

std::string_view engine_state(const EngineHealth& engine) {
    if (!engine.running) return "stopped";
    return engine.kind == "classify" ? "loaded" : "running";
}

// The last snapshot the agent wrote, with the age of the file; none when there is none to read.
std::optional<std::pair<StatusSnapshot, LastKnownSnapshot>> read_last_known(const fs::path& root) {
    const fs::path path = qelt_core::status_json_path(root);
    // Unreadable (a folder in its place, no permission) is the same as absent.
    const auto bytes = qelt_core::read_whole_file(path);
    if (!bytes) return std::nullopt;
    // A file that can't be parsed is treated like a missing one, so the caller has just one
    // fallback to handle.
    auto snapshot = qelt_core::status::parse_status_snapshot(*bytes);
    if (!snapshot) return std::nullopt;

    LastKnownSnapshot source;
    std::error_code ec;
    // The age comes from the file's modification time. If that can't be read, the snapshot is
    // still returned, only without an age.
    const auto written = fs::last_write_time(path, ec);
    if (!ec) {
        // The file clock may count from another epoch than the system clock, so the time is
        // converted before the two are subtracted.
        const auto written_at = std::chrono::file_clock::to_sys(written);
        const auto now = std::chrono::system_clock::now();
        // A file time ahead of the clock would give a negative difference, which the cast below
        // would turn into an enormous age.
        if (written_at <= now)
            source.age_secs =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - written_at).count());
    }
    return std::pair{std::move(*snapshot), source};
}

// The session's own secrets, so that the diagnostics file masks them wherever a log holds them.
std::vector<std::string> session_secrets(const fs::path& root) {
    std::vector<std::string> secrets;
    auto session = qelt_core::onboard::load_session(root);
    // A missing or unreadable session leaves the list empty and doesn't stop the report from being
    // made.
    if (!session || !*session) return secrets;
    // Empty values are left out, because an empty string is found at every position of a text and
    // is no usable thing to mask.
    if (!(*session)->identity.api_key.empty()) secrets.push_back((*session)->identity.api_key);
    if (!(*session)->transport.password.empty()) secrets.push_back((*session)->transport.password);
    return secrets;
}

// Run as root, a rename onto the path would replace whatever is there (a device node, a
// system file); a new file is made instead, and only a regular file is ever replaced.
qelt_core::Status write_diagnostics_file(const fs::path& path, std::string_view report, bool force) {
    // The type is checked before force, so force can replace a regular file but can't override the
    // refusal of anything else. A link is judged as a link, even when it points to a regular file.
    if (const auto existing = qelt_core::system::lstat_path(path)) {
        if (existing->type != qelt_core::system::FileType::regular)
            return qelt_core::fail(qelt_core::CoreError::message(
                fmt::format("{} is {}; the diagnostics file is written only as a new regular file", path.string(),
                            qelt_core::system::file_type_text(existing->type))));
        if (!force)
            return qelt_core::fail(qelt_core::CoreError::message(
                fmt::format("{} already exists; pass --force to replace it", path.string())));
        return qelt_core::save_file_atomic(path, report, {.owner_only = true, .durable = true});
    }
    // A bare name such as "report.txt" has an empty parent and needs no folder. Folders made here
    // are open to the owner alone, like the file.
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        if (auto made = qelt_core::create_dir_all(parent, 0700); !made)
            return qelt_core::fail(qelt_core::CoreError::io(made.error()));
    }
    // Nothing was found at the path, so the file is created as new, readable and writable by its
    // owner only.
    return qelt_core::system::write_new_file(path, report, 0600);
}

}  // namespace

std::optional<std::uint64_t> wall_clock_unix() { return unix_seconds(std::chrono::system_clock::now()); }

// Division drops the remainder, so an age is never overstated: 119 gives "1m ago" and 86399 gives
// "23h ago".
std::string format_age(std::uint64_t s) {
    if (s < 60) return fmt::format("{}s ago", s);
    if (s < 3600) return fmt::format("{}m ago", s / 60);
    if (s < 86400) return fmt::format("{}h ago", s / 3600);
    return fmt::format("{}d ago", s / 86400);
}

std::string format_size(std::uint64_t bytes) {
    // The unit is chosen from the exact byte count, before rounding to one decimal: 999,900,000
    // gives "999.9 MB" and 1,000,000,000 gives "1.0 GB".
    if (bytes <= 999'999'999) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::string format_duration(std::uint64_t seconds) {
    if (seconds < 60) return fmt::format("{} s", seconds);
    // Rounds up without adding to the seconds first, so a very large value can't overflow. 61
    // becomes 2 minutes; 3541 becomes 60 minutes, which is no longer below 60 and prints as "1 h 0
    // min".
    const std::uint64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
    if (minutes < 60) return fmt::format("{} min", minutes);
    return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

std::vector<std::string> format_gpu_lines(const std::vector<GpuView>& gpus) {
    std::vector<std::string> lines;
    lines.reserve(gpus.size());
    for (const auto& gpu : gpus) lines.push_back(fmt::format("{} ({}), {} free", gpu.name, gpu.device, format_size(gpu.free_bytes)));
    return lines;
}

std::string format_gpu_summary(const std::vector<GpuView>& gpus) {
    if (gpus.empty()) return "CPU only";
    return fmt::format("{}", fmt::join(format_gpu_lines(gpus), "; "));
}

std::string format_model_line(const StatusSnapshot& snapshot, const ModelView& model, std::optional<std::uint64_t> now) {
    const std::string& name = model.alias ? *model.alias : model.model_name;
    // The leading space belongs to the optional part, so a model without a known size leaves no
    // gap before the bracket.
    const std::string size = model.size_bytes ? fmt::format(" ({})", format_size(*model.size_bytes)) : std::string();
    return fmt::format("{}{} [{}]: {}", name, size, model.pipeline_id, model_state(snapshot, model, now));
}

// Reads the clock at each call, which suits a single line; code printing several lines should pass
// one time to the other overload.
std::string format_model_line(const StatusSnapshot& snapshot, const ModelView& model) {
    return format_model_line(snapshot, model, wall_clock_unix());
}

void print_health_section(std::ostream& out, const qelt_core::status::Health& health, const fs::path& root,
                          std::optional<std::uint64_t> now) {
    using qelt_core::status::Severity;
    using qelt_core::status::Verdict;
    // The verdict's numeric value is the index, so the texts must stay in the order of the
    // enumerators, and a new verdict needs a text here or the lookup runs past the end.
    static constexpr std::string_view kVerdicts[] = {"healthy", "warnings", "errors"};
    out << fmt::format("  health: {}\n", kVerdicts[static_cast<std::size_t>(health.verdict)]);
    for (const auto& condition : health.conditions) out << fmt::format("    {}\n", condition);
    if (!health.recent.empty()) {
        out << "  recent:\n";
        // Takes entries from the front in the order the snapshot holds them; nothing is sorted
        // here.
        const std::size_t shown = std::min(health.recent.size(), kRecentProblemsShown);
        for (std::size_t i = 0; i < shown; ++i) {
            const auto& problem = health.recent[i];
            // A problem dated at or after now, or a missing clock, gives age 0 and prints as "0s
            // ago" instead of wrapping.
            const std::uint64_t age = now && *now > problem.at ? *now - problem.at : 0;
            const std::string_view severity = problem.severity == Severity::Error ? "error" : "warning";
            const std::string repeats = problem.count > 1 ? fmt::format(" (x{})", problem.count) : std::string();
            // The age is right-aligned in 8 columns and the severity padded to 7, the length of
            // "warning", so the messages line up.
            out << fmt::format("    {:>8}  {:<7}  {}{}\n", format_age(age), severity, problem.message, repeats);
        }
    }
    if (health.verdict != Verdict::Healthy) out << fmt::format("  logs: {}\n", qelt_core::logs_dir(root).string());
}

std::string format_status_report(const StatusSnapshot& snapshot, const std::variant<LiveSnapshot, LastKnownSnapshot>& source,
                                 const fs::path& root, std::optional<std::uint64_t> now) {
    const std::string_view phase = qelt_core::status::display_name(snapshot.phase);
    std::ostringstream out;
    // A stored snapshot puts "not running" in the heading and moves the phase to a line of its own
    // with its age, so that an old phase is not taken for the present one.
    if (const auto* last_known = std::get_if<LastKnownSnapshot>(&source)) {
        out << fmt::format("{} {} {} (not running)\n", qelt_core::kProgramName, snapshot.version, snapshot.edition);
        const std::string age = last_known->age_secs ? format_age(*last_known->age_secs) : std::string("age unknown");
        out << fmt::format("  last known state ({}): {}\n", age, phase);
    } else {
        out << fmt::format("{} {} {} ({})\n", qelt_core::kProgramName, snapshot.version, snapshot.edition, phase);
    }
    if (snapshot.device) {
        const auto& device = *snapshot.device;
        out << fmt::format("  device: {} ({})\n", device.name ? *device.name : std::string("unnamed"), device.device_id);
        out << fmt::format("  control qelt: {}\n", snapshot.transport_connected ? "connected" : "disconnected");
        // The snapshot has no part in this address: it is read from the stored session, and if
        // that fails the line is simply dropped.
        auto session = qelt_core::onboard::load_session(root);
        if (session && *session && (*session)->identity.api_url != qelt_core::kDefaultApiBase)
            out << fmt::format("  control: {}\n", (*session)->identity.api_url);
    }
    out << fmt::format("  local API: http://localhost:{}/v1\n", snapshot.serve_port);
    if (snapshot.lan_api) out << fmt::format("  network API: {}\n", *snapshot.lan_api);
    // No GPU list at all omits the line, whereas an empty list prints "CPU only".
    if (snapshot.gpus) out << fmt::format("  gpu: {}\n", format_gpu_summary(*snapshot.gpus));
    for (const auto& model : snapshot.models) out << fmt::format("  model {}\n", format_model_line(snapshot, model, now));
    for (const auto& engine : snapshot.engines)
        out << fmt::format("  {}: {} {}\n", engine.kind, engine_state(engine), qelt_core::log::debug_list(engine.models));
    if (snapshot.update_available) out << fmt::format("  update available: {}\n", *snapshot.update_available);
    print_health_section(out, snapshot.health, root, now);
    return std::move(out).str();
}

boost::asio::awaitable<qelt_core::Status> run_status(bool json, std::optional<fs::path> diagnostics, fs::path root,
                                                     std::ostream& out, bool force) {
    namespace request = qelt_core::ipc::request;
    // The root is copied or referenced here, not moved, because the fallback, the diagnostics and
    // the report still need it.
    auto exchange = agent_request(root, request::Status{});
    auto reply = co_await std::move(exchange);

    StatusSnapshot snapshot;
    std::variant<LiveSnapshot, LastKnownSnapshot> source = LiveSnapshot{};
    // There are three outcomes: a snapshot is used directly, any other reply or a failure with the
    // agent present is an error, and only an agent known not to run leads to the file.
    if (reply && reply->snapshot()) {
        snapshot = *reply->snapshot();
    } else if (reply || !is_agent_not_running(reply.error())) {
        // The agent is there but did not give its status: saying "not running" (and showing
        // the last file) would be wrong, and a script must see that it should ask again.
        if (reply) {
            if (const auto* text = reply->error_text())
                co_return qelt_core::fail(qelt_core::CoreError::message(fmt::format("the agent is busy: {}", *text)));
            co_return qelt_core::fail(qelt_core::CoreError::message(fmt::format(
                "unexpected reply from the agent: {}", qelt_core::ipc::format_response_debug(*reply))));
        }
        co_return qelt_core::fail(qelt_core::CoreError::message(
            fmt::format("the agent is running but did not answer ({}); try again", reply.error().text())));
    } else {
        auto last_known = read_last_known(root);
        // With no snapshot from either source the command still succeeds. The JSON form is a
        // single compact object holding just the running flag.
        if (!last_known) {
            out << (json ? std::string("{\"running\":false}\n") : fmt::format("{} not running\n", qelt_core::kProgramName))
                << std::flush;
            co_return qelt_core::Status{};
        }
        snapshot = std::move(last_known->first);
        snapshot.transport_connected = false;  // nobody holds the connection the file remembers
        source = last_known->second;
    }
    const bool live = std::holds_alternative<LiveSnapshot>(source);

    auto value = qelt_core::status::status_snapshot_to_value(snapshot);
    // The flag is added to the converted value, so it reaches both the JSON output and the
    // diagnostics report, and it is false for a snapshot taken from the file.
    if (auto* object = value.as_object()) object->insert_or_assign("running", qelt_core::json::Value(live));

    // Tested before json, so when both are asked for, the file is written and stdout gets just the
    // confirmation line.
    if (diagnostics) {
        std::string status_text;
        qelt_core::json::append_json(status_text, value, qelt_core::json::Layout::Indented);
        const auto report = qelt_core::telemetry::build_diagnostics_report(root, status_text, session_secrets(root));
        if (auto written = write_diagnostics_file(*diagnostics, report, force); !written) co_return written;
        out << fmt::format("diagnostics written to {}\n", diagnostics->string()) << std::flush;
        co_return qelt_core::Status{};
    }
    if (json) {
        std::string text;
        qelt_core::json::append_json(text, value, qelt_core::json::Layout::Indented);
        out << text << '\n' << std::flush;
        co_return qelt_core::Status{};
    }
    out << format_status_report(snapshot, source, root, wall_clock_unix()) << std::flush;
    co_return qelt_core::Status{};
}

}  // namespace quorvane
