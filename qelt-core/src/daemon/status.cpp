/*
 * Derives the published status snapshot from the daemon's state and passes it on only when
 * something differs. A refresh gathers borrowed pointers into StatusInputs, makes the parts that
 * need system calls, then compares and assigns field by field inside the watch's modify call. The
 * JSON text is produced in that same call and written to disk after it. Phase, model views,
 * conditions and health are worked out by separate functions that read their inputs and leave them
 * unchanged, so each can be called without a daemon.
 */
#include "daemon/status.hpp"

#include <cmath>

#include <fmt/format.h>

#include "engines/gpu.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/settings.hpp"
#include "foundation/utf8.hpp"
#include "system/files.hpp"
#include "system/host.hpp"
#include "telemetry/health_layer.hpp"

namespace qelt_core::daemon {
namespace {

// The fallback is a static, one for each type, so the returned reference stays valid after the
// call and callers can bind it to a local.
template <typename T>
const T& or_empty(const T* value) {
    static const T empty{};
    return value ? *value : empty;
}

bool is_classifier(const desired::Pipeline& p) {
    return std::holds_alternative<desired::ImageClassifier>(p) || std::holds_alternative<desired::AudioClassifier>(p);
}

// Runs while installed: a classifier, or a model or transcriber with a serving section.
bool is_serving_kind(const desired::Pipeline& p) {
    if (is_classifier(p)) return true;
    if (const auto* lm = std::get_if<desired::LanguageModel>(&p)) return lm->serving.has_value();
    if (const auto* at = std::get_if<desired::AudioTranscriber>(&p)) return at->serving.has_value();
    return false;
}

std::optional<std::uint64_t> model_file_size(const Root& root, std::string_view model_name) {
    const auto info = system::stat_path(model_file_path(root, model_name));
    if (!info) return std::nullopt;
    return info->size;
}

}  // namespace

std::optional<std::string> status_host_name() {
    auto name = system::host_name();
    // The name ends up in the JSON status text, which has to be UTF-8, so a name in another
    // encoding is dropped.
    if (!name || name->empty() || !is_valid_utf8(*name)) return std::nullopt;
    return name;
}

status::StatusSnapshot new_status_snapshot() {
    status::StatusSnapshot s;
    s.version = QELT_VERSION;
    s.edition = "headless";
    s.phase = status::AgentPhase::NeedsSetup;
    s.hostname = status_host_name();
    s.serve_port = serve_port();
    return s;
}

status::ProgressView progress_view(const DownloadFigures& f) {
    status::ProgressView view{.stage = "downloading", .pct = f.last_pct};
    // Written as a negated comparison so that a NaN rate is turned away too. It also keeps the
    // division by the rate below away from zero.
    if (!(f.rate >= 1.0)) return view;
    // Rounded to steps of 100,000: 12,345,678 bytes per second shows as 12,300,000, and a rate
    // under 50,000 shows as 0. Small swings therefore leave the view equal and cause no new
    // snapshot.
    view.bytes_per_sec = static_cast<std::uint64_t>(std::round(f.rate / 100000.0)) * 100000;
    // An unknown total (0) or a count at or past the total gives no estimate, and the unsigned
    // subtraction cannot wrap. The unrounded rate is used, rounded up to 5 seconds: 100,000,000
    // bytes left at 12,345,678 per second is 8.1 seconds, shown as 10.
    if (f.total_bytes > f.bytes_done) {
        const double remaining = static_cast<double>(f.total_bytes - f.bytes_done);
        view.eta_secs = static_cast<std::uint64_t>(std::ceil(remaining / f.rate / 5.0)) * 5;
    }
    return view;
}

status::AgentPhase agent_phase(const StatusInputs& in) {
    const auto& session = or_empty(in.session);
    // The order of the tests is the precedence: missing setup hides everything else, and a single
    // running download shows Deploying even while other models are being served.
    if (!session || in.device_unknown) return status::AgentPhase::NeedsSetup;
    if (!or_empty(in.progress).empty()) return status::AgentPhase::Deploying;
    for (const auto& entry : or_empty(in.desired).pipelines)
        if (entry.installed && is_serving_kind(entry.pipeline)) return status::AgentPhase::Serving;
    return status::AgentPhase::Idle;
}

status::ModelView build_model_view(const desired::PipelineEntry& entry, const StatusInputs& in) {
    const desired::Pipeline& p = entry.pipeline;
    status::ModelView view;
    view.pipeline_id = p.pipeline_id();
    view.model_name = p.model_name();
    view.installed = entry.installed;
    view.serving = entry.installed && is_serving_kind(p);
    const auto& progress = or_empty(in.progress);
    // The iterator is kept because the retry time at the end depends on whether this pipeline is
    // downloading now.
    const auto figures = progress.find(view.pipeline_id);
    if (figures != progress.end()) view.progress = progress_view(figures->second);
    if (view.serving) {
        const std::string alias = desired::pipeline_alias(p);
        if (std::holds_alternative<desired::LanguageModel>(p)) {
            view.port = serve_port();
        } else if (const auto* at = std::get_if<desired::AudioTranscriber>(&p)) {
            // Reading the serving section unchecked relies on view.serving, which for a
            // transcriber is true only when that section exists. Its own port wins over the shared
            // default; classifiers come through here without a port.
            view.port = at->serving->port ? *at->serving->port : stt_backend_port();
        }
        // Reports are searched in order and the first that knows the alias supplies the context
        // length.
        for (const auto& report : or_empty(in.engine_reports)) {
            if (const auto found = report.contexts.find(alias); found != report.contexts.end()) {
                view.context = found->second;
                break;
            }
        }
        const auto& states = or_empty(in.llm_models);
        if (const auto found = states.find(alias); found != states.end()) view.state = found->second;
        view.alias = alias;
    }
    // Looks at the file system for each installed model at every refresh, which is why the views
    // are made before the watch is locked. Without a root the size stays unset.
    if (entry.installed && in.root) view.size_bytes = model_file_size(*in.root, view.model_name);
    if (is_classifier(p)) view.inference = entry.active;
    // A pipeline gets a retry time only while it is neither installed nor downloading; one already
    // under way shows its progress instead.
    if (!entry.installed && in.resume_at_unix && figures == progress.end()) view.retry_at = in.resume_at_unix;
    return view;
}

std::vector<std::string> status_conditions(const StatusInputs& in) {
    std::vector<std::string> conditions;
    // The limit is 524,288,000 bytes but the text counts decimal megabytes and rounds down, so one
    // byte under the limit reads "only 524 MB free".
    if (in.free_disk_bytes && *in.free_disk_bytes < kLowDiskBytes)
        conditions.push_back(fmt::format("only {} MB free on the disk Qelt uses", *in.free_disk_bytes / 1'000'000));
    // A stopped engine is not reported while any download is in the table, nor when its report
    // lists no models.
    if (or_empty(in.progress).empty()) {
        for (const auto& report : or_empty(in.engine_reports))
            if (!report.running && !report.models.empty())
                conditions.push_back(fmt::format("the {} engine isn't running", report.kind));
    }
    return conditions;
}

status::Health build_health(std::vector<std::string> conditions, std::vector<status::Problem> problems,
                               std::uint64_t now_unix) {
    using status::Severity;
    using status::Verdict;
    // A problem stamped later than now, as after the clock was set back, counts as age 0; the
    // unsigned subtraction would otherwise wrap to a huge age.
    auto age = [&](const status::Problem& p) { return p.at > now_unix ? 0 : now_unix - p.at; };
    Verdict verdict = Verdict::Healthy;
    bool recent_error = false;
    bool recent_any = false;
    for (const auto& p : problems) {
        const auto a = age(p);
        // The window is half open: an error aged 599 seconds still sets the verdict, one aged 600
        // does not. Older problems stay in the list all the same.
        if (p.severity == Severity::Error && a < kProblemVerdictWindowSecs) recent_error = true;
        if (a < kProblemVerdictWindowSecs) recent_any = true;
    }
    // Recent errors outrank everything; conditions alone never raise the verdict above Warnings.
    // The verdict has to be settled before the vectors are moved from below.
    if (recent_error) verdict = Verdict::Errors;
    else if (!conditions.empty() || recent_any) verdict = Verdict::Warnings;
    return status::Health{verdict, std::move(conditions), std::move(problems)};
}

namespace {

// Assigns `value` to `field` only when the two differ; answers whether it did.
template <typename Field, typename Value>
bool assign_if_changed(Field& field, Value&& value) {
    if (field == value) return false;
    field = std::forward<Value>(value);
    return true;
}

// The parts of a snapshot that are made afresh at every refresh: the model views (which look
// at the model files), the health and the host name. Made before the watch is locked, so that
// no file-system call runs under its lock.
struct FreshParts {
    std::vector<status::ModelView> models;
    status::Health health;
    std::optional<std::string> hostname;
};

FreshParts fresh_parts(const StatusInputs& in) {
    FreshParts parts;
    for (const auto& entry : or_empty(in.desired).pipelines) parts.models.push_back(build_model_view(entry, in));
    parts.health = build_health(status_conditions(in), in.problems, in.now_unix);
    parts.hostname = status_host_name();
    return parts;
}

// Brings `s` to the snapshot of `in`, field by field: a field is copied only when it differs,
// so a refresh that changes nothing copies nothing of the daemon's state. Answers whether any
// field changed. Every field of the snapshot is set here; build_status_snapshot is this pass
// over an empty snapshot, which is what the tests compare a refreshed one with.
bool update_status_snapshot(status::StatusSnapshot& s, const StatusInputs& in, FreshParts fresh) {
    bool changed = false;
    // The |= always evaluates its right side. A short-circuiting || would skip the remaining
    // assignments after the first change and leave those fields stale.
    changed |= assign_if_changed(s.version, std::string_view(QELT_VERSION));
    changed |= assign_if_changed(s.edition, std::string_view(in.headless ? "headless" : "desktop"));
    changed |= assign_if_changed(s.phase, agent_phase(in));
    changed |= assign_if_changed(s.engines, or_empty(in.engine_reports));
    changed |= assign_if_changed(s.update_available, or_empty(in.update_available));
    const auto& session = or_empty(in.session);
    // Identity and name are compared in place, so a DeviceView with its copied strings is built
    // only when the device is new or differs.
    if (!session) {
        changed |= assign_if_changed(s.device, std::nullopt);
    } else if (!s.device || s.device->device_id != session->identity.device_id ||
               s.device->name != session->identity.device_name) {
        s.device = status::DeviceView{session->identity.device_id, session->identity.device_name};
        changed = true;
    }
    changed |= assign_if_changed(s.models, std::move(fresh.models));
    changed |= assign_if_changed(s.transport_connected, in.connected);
    changed |= assign_if_changed(s.hostname, std::move(fresh.hostname));
    changed |= assign_if_changed(s.serve_port, serve_port());
    changed |= assign_if_changed(s.lan_api, or_empty(in.lan_api));
    changed |= assign_if_changed(s.gpus, in.gpus);
    changed |= assign_if_changed(s.routing, or_empty(in.routing_report));
    changed |= assign_if_changed(s.health, std::move(fresh.health));
    return changed;
}

}  // namespace

status::StatusSnapshot build_status_snapshot(const StatusInputs& in) {
    status::StatusSnapshot s;
    update_status_snapshot(s, in, fresh_parts(in));
    return s;
}

namespace {

// Rebuilt from the daemon's state at every start, so it is not flushed to disk; it can show
// the device's identity, so it is the owner's alone. A file that cannot be written is passed
// over: the next change tries again.
void store_status_text(const Root& root, const std::string& text) {
    [[maybe_unused]] auto written =
        write_file_atomic(status_json_path(root), text, AtomicWriteFlags{.owner_only = true, .durable = false});
}

}  // namespace

bool refresh_status(WatchSender<status::StatusSnapshot>& watch, const StatusInputs& inputs) {
    FreshParts fresh = fresh_parts(inputs);
    std::string text;
    // The lambda moves the fresh parts out, so it is good for a single run. Serializing in here
    // makes the text match exactly the snapshot that was changed.
    const bool changed = watch.modify([&](status::StatusSnapshot& current) {
        if (!update_status_snapshot(current, inputs, std::move(fresh))) return false;
        text = status::write_status_snapshot(current);
        return true;
    });
    // The disk write waits until modify has returned. The root is dereferenced without a check, so
    // callers must set it.
    if (changed) store_status_text(*inputs.root, text);
    return changed;
}

bool refresh_status(DaemonHandle& handle, const DaemonState& state, bool connected,
                    std::optional<std::vector<status::GpuView>> gpus) {
    // The inputs point at this local map, so it has to outlive the refresh at the end of the
    // function.
    std::map<std::string, DownloadFigures> progress;
    for (const auto& [pipeline_id, entry] : state.downloads.progress)
        progress.emplace(pipeline_id, DownloadFigures{entry.bytes_done, entry.total_bytes, entry.rate, entry.last_pct});
    const auto wall = handle.options.clock->wall_now().time_since_epoch();
    StatusInputs in;
    in.root = &handle.root;
    in.headless = handle.headless;
    in.connected = connected;
    in.desired = &state.desired;
    in.session = &state.session;
    in.update_available = &state.update_available;
    in.engine_reports = &state.engine_reports;
    in.lan_api = &state.lan_api;
    in.llm_models = &state.llm_models;
    in.routing_report = &state.routing_report;
    in.progress = &progress;
    // The wall-clock time is passed on only while a resume is actually pending, so a leftover
    // value does not appear as a retry time.
    in.resume_at_unix = state.resume_at ? state.resume_at_unix : std::nullopt;
    in.device_unknown = state.device_unknown;
    in.free_disk_bytes = state.free_disk_bytes;
    // None until detection has produced a list: "CPU only" before then would be a guess.
    in.gpus = gpus ? std::move(gpus) : engines::detected_gpus();
    in.problems = telemetry::recent_problems();
    // A clock before 1970 gives a negative count, which the unsigned cast would turn into an
    // enormous time; it becomes 0 instead.
    in.now_unix = wall.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count());
    return refresh_status(handle.status, in);
}

}  // namespace qelt_core::daemon
