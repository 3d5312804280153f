/*
 * Runs one loop that takes jobs from a channel and finishes each before the next, so that applies,
 * uninstalls, repairs and update staging never overlap. Model downloads are the exception: the
 * loop starts them on strands of their own and goes on without waiting. A desired state arrives
 * inside a job or through a shared slot, and results leave as events. Between jobs the loop
 * remembers the crash count of each engine, the newest download of each model file and whether an
 * engine was last seen starting. Process groups left by an earlier run are ended before the first
 * job, and on the way out the engines and the agent are stopped before a Stop is answered.
 */
#include "reconciler/reconciler.hpp"

#include <algorithm>
#include <map>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "control/percent_encode.hpp"
#include "desired/store.hpp"
#include "engines/leftover_groups.hpp"
#include "engines/sidecar.hpp"
#include "foundation/blocking.hpp"
#include "foundation/log.hpp"
#include "reconciler/model_downloads.hpp"
#include "system/files.hpp"
#include "update/stage.hpp"

namespace qelt_core::reconciler {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;

asio::awaitable<Status> apply_engines(EngineList& engines, const desired::DesiredState& desired, const Root& data_root,
                                      http::Client client) {
    // One engine that cannot apply (a build it cannot fetch, a port in use) keeps no other
    // engine from serving: every engine is applied, and the first failure is the pass's.
    Status outcome;
    // An engine with nothing to serve is applied too, with an empty set, so this pass also reaches
    // engines whose last pipeline has gone.
    for (auto& engine : engines) {
        const engines::ServedPipelines served = engines::served_pipelines(*engine, desired.pipelines);
        auto applying = engine->apply(served, data_root, client);
        // `outcome` starts as success and is replaced only while it still is one: if the second
        // and third engines fail, the second's error is returned and the third's is dropped.
        if (auto applied = co_await std::move(applying); !applied && outcome) outcome = std::move(applied);
    }
    co_return outcome;
}

// A plain look at the current state that takes no account of crash back-offs: it can answer true
// while run_repair would still hold the restart back.
bool engines_need_repair(EngineList& engines, const desired::DesiredState& desired) {
    for (auto& engine : engines) {
        if (engines::served_pipelines(*engine, desired.pipelines).empty()) continue;
        if (!engine->is_running() && !engine->is_unavailable()) return true;
    }
    return false;
}

std::vector<status::EngineHealth> collect_engine_reports(EngineList& engines, const desired::DesiredState& desired) {
    std::vector<status::EngineHealth> reports;
    for (auto& engine : engines) {
        status::EngineHealth health = engine->health(engines::served_pipelines(*engine, desired.pipelines));
        // A stopped engine that still has models to show stays in the list, so a crash remains
        // visible; only one that is both down and without models is left out.
        if (health.running || !health.models.empty()) reports.push_back(std::move(health));
    }
    return reports;
}

// A separate schedule from the engines' own: run_repair spaces engine restarts with crash_backoff,
// not with this.
Clock::Duration repair_backoff(std::uint32_t failures) { return engines::agent::restart_backoff(failures); }

namespace {
// Cuts off the fraction: a wait of 9.6 s reads "9s".
std::string whole_seconds(Clock::Duration d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
}  // namespace

Clock::Duration crash_backoff(std::uint32_t failures, double jitter) {
    // Zero failures count like one. The limit of 16 doublings keeps the shift and the product in
    // range however long an engine keeps crashing; the 5 min cap has long taken over by then.
    const std::uint32_t doublings = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 16);
    // The fourth failure gives 3 doublings, so 8 s; the ninth gives 256 s; the tenth would give
    // 512 s and is cut to 300 s.
    const auto base = std::min<Clock::Duration>(kCrashBackoffFirst * (std::int64_t{1} << doublings), kCrashBackoffMost);
    // Up to a fifth either way, so that engines (and devices) that failed together do not
    // come back in step.
    const double spread = 1.0 + 0.4 * (std::clamp(jitter, 0.0, 1.0) - 0.5);
    // With a base of 8 s, jitter 0 gives a factor of 0.8 and 6.4 s, jitter 0.5 leaves 8 s, and
    // jitter 1 gives 1.2 and 9.6 s.
    const auto jittered = std::chrono::duration_cast<Clock::Duration>(base * spread);
    // Clamped again because the spread can leave the range: a first failure with jitter 0 comes to
    // 0.8 s and is raised to 1 s, and a capped 300 s with jitter 1 comes to 360 s and is lowered
    // to 300 s.
    return std::clamp<Clock::Duration>(jittered, kCrashBackoffFirst, kCrashBackoffMost);
}

// Called by run_repair for each engine before it decides on a restart, so the count that
// count_crash raises is already up to date.
void EngineSupervision::observe(engines::Engine& engine, bool serves, Clock::Instant now) {
    if (!serves) {
        *this = EngineSupervision{};
        // The engine holds its own copy of the crash-loop text, so clearing this record alone
        // would leave it showing the old one.
        engine.set_crash_loop(std::nullopt);
        return;
    }
    if (engine.is_healthy()) {
        // Set only on the first healthy look; setting it on each tick would keep the elapsed time
        // at zero and the failures would never be forgotten.
        if (!healthy_since) healthy_since = now;
        // Until the 60 s have passed the count stands, so an engine that comes up, runs for 20 s
        // and dies goes on to the next longer wait instead of starting again at 1 s.
        if (failures > 0 && now - *healthy_since >= kCrashFailuresForgottenAfter) {
            failures = 0;
            engine.set_crash_loop(std::nullopt);
        }
        return;
    }
    // One unhealthy look starts the healthy period over: 50 s healthy, a lapse, then 50 s more
    // does not clear the count.
    healthy_since.reset();
}

// Call it only for an engine that is down and should run, and start the engine when it answers
// true: the exit is counted here, once per restart and not once per tick.
bool EngineSupervision::count_crash(engines::Engine& engine, Clock::Instant now, double jitter) {
    if (now < restart_at) return false;
    ++failures;
    // When the engine has no exit to tell of, the one from an earlier crash is kept.
    if (auto exit = engine.last_exit()) last_exit = std::move(*exit);
    // The wait holds back the restart after this one. The first crash is therefore restarted at
    // once, and a second within the next second or so has to wait.
    restart_at = now + crash_backoff(failures, jitter);
    // A single exit is not yet a loop. At the second, with jitter 0.5, the text ends in "next
    // start in 2s".
    if (failures >= 2) {
        engine.set_crash_loop(fmt::format("{} exits in a row, last {}; next start in {}", failures,
                                          last_exit.value_or("unknown"),
                                          whole_seconds(restart_at - now)));
    }
    return true;
}

void EngineSupervision::fill(status::EngineHealth& health) const {
    // With no failures counted the entry is left as it came, even if an old last_exit is still
    // stored here.
    if (failures == 0) return;
    health.restarts = failures;
    health.last_exit = last_exit;
}

namespace {

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One per-model task, waiting first for the task it replaces on the same file.
struct ModelTaskRunner {
    // The gate of the task that last had this file, null for the first one. Tasks form a chain: a
    // third waits for the second, which itself waits for the first.
    std::shared_ptr<Gate> previous;
    std::shared_ptr<Gate> done;
    ModelDownloadTask task;

    asio::awaitable<void> operator()() {
        if (previous) {
            // Completes when the earlier task closes its gate.
            auto waiting = previous->async_receive(asio::as_tuple(asio::use_awaitable));
            co_await std::move(waiting);
        }
        auto downloading = download_model(std::move(task));
        co_await std::move(downloading);
        // Closing, rather than sending, leaves the gate open to latecomers: a receive that starts
        // after this point ends at once. The waiter takes the resulting error as a value through
        // as_tuple, so nothing is thrown.
        done->close();
    }
};

std::string seconds_text(Clock::Duration d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

class Reconciler {
public:
    Reconciler(asio::any_io_executor executor, ReconcilerOptions options, ReconcilerEnds ends)
        : executor_(std::move(executor)),
          data_root_(std::move(options.data_root)),
          engines_(std::move(options.engines)),
          agent_(std::move(options.agent)),
          pool_(std::move(options.pool)),
          clock_(std::move(options.clock)),
          fetch_client_(options.fetch_client ? std::move(*options.fetch_client) : http::Client(executor_)),
          jobs_(std::move(ends.jobs)),
          slot_(std::move(ends.slot)),
          events_(std::move(ends.events)),
          jitter_(options.jitter ? std::move(options.jitter) : random_jitter()) {}

    // The slot is looked at before each receive, so a waiting desired state goes ahead of the jobs
    // still in the queue.
    asio::awaitable<void> run() {
        co_await end_leftover_groups();
        co_await ensure_agent();
        for (;;) {
            // A submission that found the queue full waits here rather than in the queue.
            if (auto submitted = take_submitted_desired(*slot_, false)) {
                auto applying = run_apply(job::Apply{std::move(*submitted), {}, std::nullopt, std::nullopt});
                co_await std::move(applying);
                continue;
            }
            auto receiving = jobs_->async_receive(asio::as_tuple(asio::use_awaitable));
            auto [ec, next] = co_await std::move(receiving);
            // The receive fails when the channel can deliver nothing more; the engines are then
            // stopped as for a Stop, only with nobody to answer.
            if (ec) {
                co_await stop_everything();
                break;
            }
            if (auto* stop = std::get_if<job::Stop>(&next)) {
                co_await stop_everything();
                // Sent only after the stop has finished, so whoever waits for the reply knows the
                // engines and the agent have been dealt with.
                stop->reply.send();
                break;
            }
            auto running = run_job(next);
            co_await std::move(running);
        }
        discard_jobs(*jobs_);
    }

private:
    // `next` lives in run()'s frame until this returns, which lets run_repair work on the job's
    // desired state by reference across its waits.
    asio::awaitable<void> run_job(ReconcileJob& next) {
        if (auto* download = std::get_if<job::Download>(&next)) {
            spawn_model_task(std::move(download->download));
        } else if (auto* apply = std::get_if<job::Apply>(&next)) {
            auto applying = run_apply(std::move(*apply));
            co_await std::move(applying);
        } else if (auto* uninstall = std::get_if<job::Uninstall>(&next)) {
            auto uninstalling = run_uninstall(std::move(*uninstall));
            co_await std::move(uninstalling);
        } else if (auto* repair = std::get_if<job::RepairCheck>(&next)) {
            co_await run_repair(repair->desired);
        } else if (auto* stage = std::get_if<job::StageUpdate>(&next)) {
            auto staging = run_stage(std::move(*stage));
            co_await std::move(staging);
        } else if (std::holds_alternative<job::ApplyLatest>(next)) {
            // The job carries no state itself. When the slot is already empty, because the loop
            // took its content earlier, there is nothing left to do.
            if (auto submitted = take_submitted_desired(*slot_, true)) {
                auto applying = run_apply(job::Apply{std::move(*submitted), {}, std::nullopt, std::nullopt});
                co_await std::move(applying);
            }
        }
    }

    // What a killed earlier run left of its sidecars' groups would hold the engines' ports
    // and answer in their place: it goes before any engine starts.
    asio::awaitable<void> end_leftover_groups() {
        // Goes to the blocking pool because ending a group can take up to the stop grace. The
        // result is dropped: a failure here does not keep the reconciler from starting.
        auto ending = run_blocking(pool_, EndLeftoverGroups{data_root_});
        co_await std::move(ending);
    }

    struct EndLeftoverGroups {
        Root root;
        Status operator()() const { return engines::end_leftover_groups(root, engines::kSidecarStopGrace); }
    };

    asio::awaitable<void> ensure_agent() {
        auto ensuring = engines::agent::ensure_agent_sidecar(agent_, fetch_client_, pool_, *clock_);
        co_await std::move(ensuring);
    }

    asio::awaitable<Status> apply(const desired::DesiredState& desired) {
        auto applying = apply_engines(engines_, desired, data_root_, fetch_client_);
        co_return co_await std::move(applying);
    }

    // Beyond collect_engine_reports this adds the crash counts and the agent, and notes whether an
    // engine is starting. It reads `supervision_` by the engine's index, so the two vectors must
    // keep the same order and length.
    void report_served(const desired::DesiredState& desired) {
        std::vector<status::EngineHealth> reports;
        for (std::size_t i = 0; i < engines_.size(); ++i) {
            auto& engine = *engines_[i];
            status::EngineHealth health = engine.health(engines::served_pipelines(engine, desired.pipelines));
            supervision_[i].fill(health);
            // A report that shows an engine starting is followed by one more from the next
            // repair check, whichever job sent it, so that the status never stays at "starting".
            if (health.state == "starting") reported_unsettled_ = true;
            if (health.running || !health.models.empty()) reports.push_back(std::move(health));
        }
        // A configured agent is listed even when it is down, unlike an engine with no models.
        if (agent_) reports.push_back(status::EngineHealth{agent_->config.name, agent_->is_running(), {}, {}});
        send_event(events_, event::EngineReports{std::move(reports)});
    }

    void spawn_model_task(DownloadJob download) {
        auto dest = desired::model_file_for(data_root_, download.model_name);
        if (!dest) {
            // Carries the download id, so that the daemon can tell whether this ending belongs to
            // the download it has registered.
            send_event(events_, event::DownloadEnded{download.pipeline_id, dest.error().text(), download.command_id,
                                                     false, download.download_id});
            return;
        }
        auto done = std::make_shared<Gate>(executor_, 1);
        // Keyed by the file and not by the pipeline, since the file is what two transfers must not
        // share. The entry stays after a task ends; its closed gate lets the next task pass
        // straight through.
        std::shared_ptr<Gate>& latest = running_files_[*dest];
        std::shared_ptr<Gate> previous = std::exchange(latest, done);
        ModelTaskRunner runner{std::move(previous), std::move(done),
                               ModelDownloadTask{std::move(*dest), std::move(download), events_, pool_}};
        // `executor_` is the plain executor, not the loop's strand, so a transfer runs beside the
        // loop and a long one holds up no other job.
        asio::co_spawn(asio::make_strand(executor_), std::move(runner), asio::detached);
    }

    asio::awaitable<void> run_apply(job::Apply job) {
        std::optional<std::string> error;
        auto applying = apply(job.desired);
        if (auto applied = co_await std::move(applying); !applied) error = applied.error().text();
        // Done after a failed pass too, and before the report, so that the report shows the
        // agent's state as it is now.
        co_await ensure_agent();
        report_served(job.desired);
        send_event(events_, event::JobOutcome{std::move(job.command_id), std::move(job.output), std::move(error),
                                              std::move(job.pipeline_id)});
    }

    asio::awaitable<void> run_uninstall(job::Uninstall job) {
        // The two are independent: once the file is gone `deleted` stays true, and an error from
        // the apply pass after it is still what the outcome reports.
        std::optional<std::string> error;
        bool deleted = false;
        if (auto path = desired::model_file_for(data_root_, job.file_name); !path) {
            error = path.error().text();
        } else if (auto removed = system::unlink_if_present(*path); !removed) {
            // unlink never follows a link and refuses a directory: only the entry in models/ goes.
            error = removed.error().text();
        } else {
            deleted = true;
        }
        // The engines are applied only after the file is gone. If it could not be removed, they
        // are left as they were and the control plane is told nothing.
        if (deleted) {
            auto applying = apply(job.desired);
            if (auto applied = co_await std::move(applying); !applied) error = applied.error().text();
            auto reporting = report_uninstalled(job.control, job.pipeline_id);
            if (auto reported = co_await std::move(reporting); !reported) {
                // A failed report is only logged; the uninstall itself still counts by what
                // happened on this device.
                log::warn(kReconcilerTarget, "uninstalled report failed", {log::field("error", reported.error().text())});
            }
        }
        send_event(events_, event::JobOutcome{std::move(job.command_id), std::move(job.output), std::move(error),
                                              std::nullopt});
        if (deleted) report_served(job.desired);
    }

    static asio::awaitable<Status> report_uninstalled(control::SharedControlClient control, std::string pipeline_id) {
        if (!control) co_return fail(CoreError::not_onboarded());
        auto url = control::build_agent_url(*control, fmt::format("/models/{}/uninstalled", control::percent_encode(pipeline_id)));
        if (!url) co_return fail(std::move(url.error()));
        http::Request request("POST", std::move(*url));
        if (auto authorized = control::authorize_request(*control, request); !authorized) {
            co_return fail(std::move(authorized.error()));
        }
        request.body = std::string();  // sent with Content-Length: 0
        auto sending = control::send_request(*control, std::move(request));
        auto reply = co_await std::move(sending);
        if (!reply) co_return fail(std::move(reply.error()));
        // A 404 counts as done like any 2xx; other statuses become an error made from the reply's
        // body.
        if ((reply->status() >= 200 && reply->status() < 300) || reply->status() == 404) co_return Status{};
        auto reading = control::read_error_body(std::move(*reply));
        co_return fail(co_await std::move(reading));
    }

    // Each engine that should serve and is down is restarted on its own, once its crash
    // back-off allows: a start that succeeds but dies again still counts, and the count is
    // forgotten only after the engine stayed healthy for a while.
    asio::awaitable<void> run_repair(const desired::DesiredState& desired) {
        co_await ensure_agent();
        // One reading for the whole pass. Back-offs count from here and not from the end of a
        // start, so a start that takes 3 s uses up 3 s of its own wait.
        const Clock::Instant now = clock_->now();
        bool repaired = false;
        bool unsettled = false;
        for (std::size_t i = 0; i < engines_.size(); ++i) {
            auto& engine = *engines_[i];
            const engines::ServedPipelines served = engines::served_pipelines(engine, desired.pipelines);
            supervision_[i].observe(engine, !served.empty(), now);
            // A started engine not yet healthy: the status shows how long it has been starting.
            if (!served.empty() && engine.is_running() && !engine.is_healthy()) unsettled = true;
            // An engine known to be unable to run is passed over without counting a crash, so it
            // builds up no back-off.
            if (served.empty() || engine.is_running() || engine.is_unavailable()) continue;
            if (!supervision_[i].count_crash(engine, now, jitter_())) continue;
            repaired = true;
            auto applying = engine.apply(served, data_root_, fetch_client_);
            if (auto applied = co_await std::move(applying); applied) {
                log::warn(kReconcilerTarget, "an engine was down and has been restarted",
                          {log::field("restarts", supervision_[i].failures),
                           log::field("backoff", seconds_text(supervision_[i].restart_at - now))});
            } else {
                log::warn(kReconcilerTarget, "engine repair failed",
                          {log::field("error", applied.error().text()),
                           log::field("backoff", seconds_text(supervision_[i].restart_at - now))});
            }
        }
        // Reported while something changed or an engine is still starting (its time grows),
        // and once more when it has settled, so that the status never stays at "starting".
        const bool report = repaired || unsettled || reported_unsettled_;
        // Must come before report_served, which sets the flag again when an engine it reports is
        // starting. An engine restarted in this pass was down when `unsettled` was worked out, so
        // only that call can ask for the follow-up report.
        reported_unsettled_ = unsettled;
        if (report) report_served(desired);
    }

    // The generator sits behind a shared pointer because a std::function may be copied and its
    // lambda is const: copies go on drawing from one sequence.
    static std::function<double()> random_jitter() {
        auto random = std::make_shared<std::minstd_rand>(std::random_device{}());
        return [random] { return std::uniform_real_distribution<double>(0.0, 1.0)(*random); };
    }

    // The loop waits for the whole check and staging, so jobs that arrive meanwhile stay queued. A
    // failure travels in the event as text.
    asio::awaitable<void> run_stage(job::StageUpdate job) {
        update::StageRequest request{data_root_, std::move(job.control), fetch_client_, pool_, job.headless};
        auto staging = update::check_and_stage_update(std::move(request));
        auto staged = co_await std::move(staging);
        StageOutcome outcome = staged ? StageOutcome(std::move(*staged)) : StageOutcome(std::unexpected(staged.error().text()));
        send_event(events_, event::UpdateStageOutcome{std::move(job.command_id), std::move(outcome)});
    }

    // All at once, so that one engine that needs its full grace before being killed does not
    // use up the shutdown budget of the others.
    asio::awaitable<void> stop_everything() {
        const auto strand = co_await asio::this_coro::executor;
        // Room for one message from each engine and one from the agent, so try_send never finds it
        // full; a lost message would leave the loop below waiting forever. Two engines make three
        // places and three receives.
        auto done = std::make_shared<Gate>(strand, engines_.size() + 1);
        for (auto& engine : engines_) asio::co_spawn(strand, EngineStop{engine.get(), done}, asio::detached);
        asio::co_spawn(strand, AgentStop{&agent_, done}, asio::detached);
        for (std::size_t i = 0; i < engines_.size() + 1; ++i) {
            auto waiting = done->async_receive(asio::as_tuple(asio::use_awaitable));
            co_await std::move(waiting);
        }
    }

    struct EngineStop {
        // A plain pointer is enough, because stop_everything does not return before each of these
        // tasks has reported, and the engines outlive it.
        engines::Engine* engine;
        std::shared_ptr<Gate> done;
        asio::awaitable<void> operator()() {
            auto stopping = engine->stop();
            co_await std::move(stopping);
            done->try_send(boost::system::error_code{});
        }
    };

    struct AgentStop {
        std::optional<engines::agent::AgentSidecar>* agent;
        std::shared_ptr<Gate> done;
        asio::awaitable<void> operator()() {
            co_await engines::agent::stop_sidecar(*agent);
            done->try_send(boost::system::error_code{});
        }
    };

    asio::any_io_executor executor_;
    Root data_root_;
    EngineList engines_;
    std::optional<engines::agent::AgentSidecar> agent_;
    asio::any_io_executor pool_;
    std::shared_ptr<Clock> clock_;
    http::Client fetch_client_;
    std::shared_ptr<JobChannel> jobs_;
    std::shared_ptr<detail::DesiredSlot> slot_;
    EventSender events_;
    std::function<double()> jitter_;
    bool reported_unsettled_ = false;
    // Sized from `engines_`, so it must stay declared after it: members are initialised in the
    // order of declaration. `fetch_client_` relies on `executor_` in the same way.
    std::vector<EngineSupervision> supervision_ = std::vector<EngineSupervision>(engines_.size());
    // The newest per-model task of each model file, so that a new one waits for its end.
    std::map<fs::path, std::shared_ptr<Gate>> running_files_;
};

// Holds the reconciler for as long as the loop runs; the spawned task is its only owner once
// reconciler_spawn has returned.
struct LoopTask {
    std::shared_ptr<Reconciler> reconciler;
    asio::awaitable<void> operator()() { co_await reconciler->run(); }
};

}  // namespace

ReconcilerHandle reconciler_spawn(asio::any_io_executor executor, ReconcilerOptions options) {
    auto strand = asio::make_strand(executor);
    auto [handle, ends] = make_reconciler_channels(strand);
    // Gets the plain executor while the loop itself runs on the strand, so that downloads can be
    // given strands of their own.
    auto reconciler = std::make_shared<Reconciler>(executor, std::move(options), std::move(ends));
    asio::co_spawn(strand, LoopTask{std::move(reconciler)}, asio::detached);
    // A structured binding is not moved from implicitly on return, so the move is spelled out.
    return std::move(handle);
}

}  // namespace qelt_core::reconciler
