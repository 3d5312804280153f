/*
 * Drives the reconciler from outside: a test calls start(), sends jobs through the handle and
 * reads the events that come back, in order. Fake engines record what they were given, a fake
 * control plane answers the HTTP requests, and a fake clock with fixed jitter makes back-off waits
 * exact. The job loop lives on ctx and moves only while a helper runs that context, so a test has
 * to run it before engine state means anything. Dropping the handle ends the loop, and tests that
 * call start() repeatedly do this in between.
 */
#include "reconciler/reconciler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "reconciler/model_downloads.hpp"
#include "support/archive_builder.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/reconciler_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qelt_core::reconciler;
using namespace qelt_core::status;
using namespace qelt_core::desired;
using qelt_core::Clock;
using qelt_test::FakeEngine;
using qelt_test::Reply;
using reconciler_test::await_for;
using reconciler_test::run_for;

PipelineEntry installed(Pipeline p, bool is_installed = true) { return PipelineEntry{std::move(p), is_installed, false}; }

// A desired state with something for every engine and entries that no engine may get.
DesiredState mixed_state() {
    DesiredState s;
    s.pipelines.push_back(installed(LanguageModel{"served", "s.gguf", {}, Serving{"chat", {}}}));
    // Installed, but with no Serving, so the language model engine must not get it.
    s.pipelines.push_back(installed(LanguageModel{"plain", "p.gguf", {}, std::nullopt}));
    // The reverse case: served, but not yet installed, so it is withheld as well.
    s.pipelines.push_back(installed(LanguageModel{"missing", "m.gguf", {}, Serving{"gone", {}}}, false));
    s.pipelines.push_back(installed(AudioTranscriber{"stt", "w.bin", {}, SttServing{"whisper", {}, std::nullopt}}));
    s.pipelines.push_back(installed(ImageClassifier{"cls", "cam.tflite"}));
    s.pipelines.push_back(installed(AudioClassifier{"cls-missing", "mic.tflite"}, false));
    return s;
}

DesiredState served_llm_only() {
    DesiredState s;
    s.pipelines.push_back(installed(LanguageModel{"served", "s.gguf", {}, Serving{"chat", {}}}));
    return s;
}

class ReconcilerTest : public ::testing::Test {
protected:
    qelt_test::SandboxHome home;
    qelt_core::Root root = home.data_root();
    asio::io_context ctx;
    asio::thread_pool pool{2};
    std::shared_ptr<qelt_test::FakeClock> clock = std::make_shared<qelt_test::FakeClock>();
    // One list for all three engines, which is what makes the order of calls between engines
    // visible.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<FakeEngine::State> llm, stt, cls;
    std::optional<ReconcilerHandle> handle;
    qelt_test::FakeControlPlane control;
    qelt_core::control::SharedControlClient client;

    void SetUp() override {
        fs::create_directories(root / "models");
        // The device id holds a slash, so the routes in these tests must show it percent-encoded,
        // as dev%2F1.
        client = qelt_core::control::new_shared_control_client(
            ctx.get_executor(), qelt_core::session::Identity{"dev/1", "key-1", control.api_base(), {}, {}});
    }

    void TearDown() override {
        // The loop stops its engines once the job sender is gone, and needs ctx to run for that.
        // The pool is joined last, because work posted to it after a join would never run.
        handle.reset();
        run_for(ctx, std::chrono::milliseconds(30));
        pool.join();
    }

    // Builds fresh engines on each call and points llm, stt and cls at the new ones; calls and
    // clock carry on from before.
    void start(std::optional<qelt_core::engines::agent::AgentSidecar> agent = std::nullopt) {
        auto a = std::make_unique<FakeEngine>("llm", std::vector<std::string>{"language_model"}, calls);
        auto b = std::make_unique<FakeEngine>("stt", std::vector<std::string>{"audio_transcriber"}, calls);
        auto c = std::make_unique<FakeEngine>("classify", std::vector<std::string>{"image_classifier", "audio_classifier"}, calls);
        // The state pointers are taken before the engines are moved into the options; afterwards
        // they are how a test steers and inspects the fakes.
        llm = a->state();
        stt = b->state();
        cls = c->state();
        ReconcilerOptions options;
        options.data_root = root;
        options.engines.push_back(std::move(a));
        options.engines.push_back(std::move(b));
        options.engines.push_back(std::move(c));
        options.agent = std::move(agent);
        options.pool = pool.get_executor();
        options.clock = clock;
        // The middle of the spread: every crash back-off is exactly its doubling.
        options.jitter = [] { return 0.5; };
        handle.emplace(reconciler_spawn(ctx.get_executor(), std::move(options)));
    }

    void send(ReconcileJob job) {
        // Returns once the channel has taken the job, not once it has been carried out.
        auto sent = await_for(ctx, handle->jobs.send(std::move(job)));
        ASSERT_TRUE(sent && *sent);
    }

    ReconcilerEvent next_event() {
        auto event = await_for(ctx, handle->events.next());
        // The outer optional is empty when the wait ran out, the inner one when no event was
        // delivered. An empty report is returned then, so that the test goes on with the failure
        // noted.
        if (!event || !*event) {
            ADD_FAILURE() << "no event";
            return event::EngineReports{};
        }
        return std::move(**event);
    }

    // Insists on the kind of the very next event; another kind fails the test and is used up.
    // Tests therefore spell out the exact sequence of events.
    template <typename T>
    T next() {
        ReconcilerEvent e = next_event();
        if (!std::holds_alternative<T>(e)) {
            ADD_FAILURE() << "unexpected event of index " << e.index();
            return T{};
        }
        return std::get<T>(std::move(e));
    }

    // Nothing more arrives for a while.
    void expect_quiet() {
        run_for(ctx, std::chrono::milliseconds(30));
        bool got = handle->events.channel()->try_receive([](boost::system::error_code, ReconcilerEvent e) {
            ADD_FAILURE() << "unexpected event of index " << e.index();
        });
        EXPECT_FALSE(got);
    }

    // A job that touches no engine and answers at once: everything sent before it is done.
    void barrier() {
        // The unsafe model name is refused before an engine or file is touched, so the answer is a
        // lone JobOutcome. As next() accepts nothing else, the barrier also proves that the jobs
        // before it left no unread event.
        send(job::Uninstall{{}, "barrier", "../not-a-model", std::string("b"), "", client});
        auto outcome = next<event::JobOutcome>();
        EXPECT_EQ(outcome.command_id, "b");
    }
};

TEST_F(ReconcilerTest, ApplyGivesEachEngineTheInstalledPipelinesItServes) {
    start();
    send(job::Apply{mixed_state(), "model started", std::string("c1"), std::string("served")});
    // For an apply the engine reports come first and the outcome last; an uninstall sends them the
    // other way round.
    auto reports = next<event::EngineReports>();
    auto outcome = next<event::JobOutcome>();

    // The outer list holds one entry per apply, the inner one the pipeline ids given in it. The
    // ids plain and missing do not appear.
    EXPECT_EQ(llm->applied(), (std::vector<std::vector<std::string>>{{"served"}}));
    EXPECT_EQ(stt->applied(), (std::vector<std::vector<std::string>>{{"stt"}}));
    EXPECT_EQ(cls->applied(), (std::vector<std::vector<std::string>>{{"cls"}}));
    ASSERT_EQ(reports.engines.size(), 3u);
    EXPECT_EQ(reports.engines[0], (EngineHealth{"llm", true, {"chat"}, {}}));
    EXPECT_EQ(reports.engines[1], (EngineHealth{"stt", true, {"whisper"}, {}}));
    // A classifier has no serving name, so it is reported by its file name without the extension:
    // cam.tflite becomes cam.
    EXPECT_EQ(reports.engines[2], (EngineHealth{"classify", true, {"cam"}, {}}));
    EXPECT_EQ(outcome, (event::JobOutcome{"c1", "model started", std::nullopt, "served"}));
}

TEST_F(ReconcilerTest, FailedApplyOfOneEngineStillAppliesTheOthersAndReports) {
    start();
    llm->fail_next("llama-server did not start");
    send(job::Apply{mixed_state(), "serving started", std::string("c2"), std::nullopt});
    auto reports = next<event::EngineReports>();
    auto outcome = next<event::JobOutcome>();
    EXPECT_EQ(llm->apply_count(), 1u);
    // One engine's refusal keeps no other from serving.
    EXPECT_EQ(stt->applied(), (std::vector<std::vector<std::string>>{{"stt"}}));
    EXPECT_EQ(cls->applied(), (std::vector<std::vector<std::string>>{{"cls"}}));
    // The engine that failed is still reported with the models it should serve.
    for (const auto& e : reports.engines) EXPECT_FALSE(e.models.empty());
    EXPECT_EQ(outcome.error, "llama-server did not start");
    EXPECT_EQ(outcome.output, "serving started");
}

TEST_F(ReconcilerTest, EnginesWithNothingToDoAreLeftOutOfTheReports) {
    start();
    send(job::Apply{DesiredState{}, "", std::nullopt, std::nullopt});
    auto reports = next<event::EngineReports>();
    EXPECT_TRUE(reports.engines.empty());
    next<event::JobOutcome>();
    // Every engine was still applied, with nothing to serve.
    EXPECT_EQ(llm->applied(), (std::vector<std::vector<std::string>>{{}}));
}

// An engine that starts and dies at once, and one whose start fails outright: each start
// waits out a back-off that doubles from 1 s to 5 min, however the start itself went.
TEST_F(ReconcilerTest, CrashesBackOffExponentiallyUpToFiveMinutes) {
    struct Case {
        const char* name;
        bool start_fails;
    };
    // Each round starts a new reconciler, so both cases count their exits from one.
    for (const Case c : {Case{"dies at once", false}, Case{"start fails", true}}) {
        SCOPED_TRACE(c.name);
        start();
        qelt_test::LogCapture logs("warn");
        llm->fail_always = c.start_fails;
        const DesiredState desired = served_llm_only();
        // The wait doubles with each exit: 1 s after the first, 256 s after the ninth. The tenth
        // would be 512 s and is capped at 300 s.
        const std::vector<int> waits = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
        for (std::size_t i = 0; i < waits.size(); ++i) {
            llm->set_running(false);
            send(job::RepairCheck{desired});
            auto reports = next<event::EngineReports>();
            // From the second round on, the clock has moved by exactly the previous wait, so this
            // check is the first allowed to start the engine again.
            ASSERT_EQ(llm->apply_count(), i + 1);
            ASSERT_FALSE(reports.engines.empty());
            EXPECT_EQ(reports.engines[0].restarts, i + 1);
            EXPECT_EQ(reports.engines[0].last_exit, "exit status 1");
            // From the second exit in a row on, the engine is told it is in a crash loop.
            EXPECT_EQ(llm->crash_loop.has_value(), i >= 1);
            // Before the back-off has passed a check does nothing and sends nothing.
            llm->set_running(false);
            // Together with the last millisecond added below, the clock moves by exactly the wait,
            // so the check here is the latest that must still be refused.
            clock->advance(std::chrono::seconds(waits[i]) - std::chrono::milliseconds(1));
            send(job::RepairCheck{desired});
            barrier();
            EXPECT_EQ(llm->apply_count(), i + 1);
            clock->advance(std::chrono::milliseconds(1));
        }
        const auto logged = logs.with_message(c.start_fails ? "engine repair failed" : "an engine was down and has been restarted",
                                              kReconcilerTarget);
        ASSERT_EQ(logged.size(), waits.size());
        for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(logged[i].field("backoff"), std::to_string(waits[i]) + "s");
        // The count covers all 11 rounds, those past the cap included.
        EXPECT_NE(llm->crash_loop->find("11 exits in a row, last exit status 1"), std::string::npos) << *llm->crash_loop;
        handle.reset();
        // Lets the old loop finish with its engines before start() replaces them.
        run_for(ctx, std::chrono::milliseconds(30));
    }
}

TEST(CrashBackoff, JitterSpreadsTheWaitByAFifthWithinOneSecondAndFiveMinutes) {
    using std::chrono::milliseconds;
    struct Case {
        std::uint32_t failures;
        double jitter;
        Clock::Duration wait;
    };
    // Jitter from 0 to 1 scales the wait by 0.8 to 1.2: four failures give 8 s, hence 6.4 s to 9.6
    // s. The limits hold after scaling: 0.8 s is raised to 1 s, and 256 s times 1.2, or 307.2 s,
    // is cut to 300 s. The cap also applies before it, so 40 failures with jitter 0 give 300 s
    // times 0.8, or 4 minutes. Zero failures wait like one.
    const Case cases[] = {
        {1, 0.5, std::chrono::seconds(1)},  {1, 0.0, std::chrono::seconds(1)},  {1, 1.0, milliseconds(1200)},
        {4, 0.0, milliseconds(6400)},       {4, 1.0, milliseconds(9600)},        {9, 1.0, std::chrono::minutes(5)},
        {40, 0.0, std::chrono::minutes(4)}, {0, 0.5, std::chrono::seconds(1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(crash_backoff(c.failures, c.jitter)),
                  std::chrono::duration_cast<milliseconds>(c.wait))
            << c.failures << " " << c.jitter;
    }
}

TEST_F(ReconcilerTest, RepairCheckDoesNothingWhileNothingNeedsIt) {
    start();
    // Nothing served: nothing to repair.
    send(job::RepairCheck{DesiredState{}});
    // A running engine, and one that knows it cannot run, need no repair either.
    llm->set_running(true);
    send(job::RepairCheck{served_llm_only()});
    llm->set_running(false);
    llm->unavailable = true;
    send(job::RepairCheck{served_llm_only()});
    // Passes only if none of the three checks has sent an event.
    barrier();
    EXPECT_EQ(llm->apply_count(), 0u);
    expect_quiet();
}

// A start that succeeds is no proof of health: the count of exits is forgotten only once the
// engine has stayed healthy for a minute; a shorter healthy spell, or a long unhealthy one,
// keeps the back-off growing.
TEST_F(ReconcilerTest, CrashCountIsForgottenOnlyAfterAMinuteHealthy) {
    struct Case {
        const char* name;
        bool healthy;
        int seconds_up;
        int next_wait;  // after the third exit
    };
    // Two exits are counted before the spell. If they are forgotten, the next exit counts as the
    // first and waits 1 s; if kept, it is the third and waits 4 s.
    const Case cases[] = {
        {"healthy for a minute", true, 60, 1},
        {"healthy for 59 s", true, 59, 4},
        {"running unhealthy for two minutes", false, 120, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const DesiredState desired = served_llm_only();
        // Two exits in a row: a crash loop with the next start 2 s away.
        for (int wait : {1, 2}) {
            llm->set_running(false);
            send(job::RepairCheck{desired});
            next<event::EngineReports>();
            clock->advance(std::chrono::seconds(wait));
        }
        ASSERT_TRUE(llm->crash_loop.has_value());
        // Now it stays up for a while, seen by a check at the start and one at the end.
        llm->healthy = c.healthy;
        // This check is what opens the healthy spell: in the 59 s case the last start is already 2
        // + 59 = 61 s past at the second check, and yet the count is kept.
        send(job::RepairCheck{desired});
        if (!c.healthy) next<event::EngineReports>();  // a running, unhealthy engine is shown
        clock->advance(std::chrono::seconds(c.seconds_up));
        send(job::RepairCheck{desired});
        if (!c.healthy) next<event::EngineReports>();
        // The second check must be done before crash_loop is read; for a healthy engine the
        // barrier also shows that both checks stayed silent.
        barrier();
        EXPECT_EQ(llm->crash_loop.has_value(), c.seconds_up < 60 || !c.healthy);
        // Then it exits again: restarted at once, and held back for the wait the count gives.
        llm->healthy = true;
        llm->set_running(false);
        send(job::RepairCheck{desired});
        next<event::EngineReports>();
        // Two starts came from the first exits and this is the third; their back-offs have long
        // passed, so nothing delays it.
        ASSERT_EQ(llm->apply_count(), 3u);
        llm->set_running(false);
        // One millisecond short of the wait nothing may start; the last millisecond, added below,
        // lets the fourth start through.
        clock->advance(std::chrono::seconds(c.next_wait) - std::chrono::milliseconds(1));
        send(job::RepairCheck{desired});
        barrier();
        EXPECT_EQ(llm->apply_count(), 3u);
        clock->advance(std::chrono::milliseconds(1));
        send(job::RepairCheck{desired});
        next<event::EngineReports>();
        EXPECT_EQ(llm->apply_count(), 4u);
        handle.reset();
        run_for(ctx, std::chrono::milliseconds(30));
    }
}

TEST_F(ReconcilerTest, UninstallDeletesTheFileAppliesAndReportsIt) {
    // Both the device id and the pipeline id p/1 hold a slash, and each must stay one path
    // segment.
    control.on("POST", "/agent/dev%2F1/models/p%2F1/uninstalled", Reply::empty(204));
    qelt_test::write_bytes(root / "models" / "m.gguf", "weights");
    start();
    qelt_test::LogCapture logs("warn");
    send(job::Uninstall{served_llm_only(), "p/1", "m.gguf", std::string("c3"), "model uninstalled", client});
    auto outcome = next<event::JobOutcome>();
    next<event::EngineReports>();  // after the outcome
    EXPECT_EQ(outcome, (event::JobOutcome{"c3", "model uninstalled", std::nullopt, std::nullopt}));
    EXPECT_FALSE(fs::exists(root / "models" / "m.gguf"));
    EXPECT_EQ(llm->applied(), (std::vector<std::vector<std::string>>{{"served"}}));

    const auto requests = control.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer key-1");
    EXPECT_EQ(requests[0].headers.get("Content-Length"), "0");
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(ReconcilerTest, UninstallOfAFileAlreadyGoneStillAppliesAndReports) {
    control.on("POST", "/agent/dev%2F1/models/p/uninstalled", Reply::text("no such model", 404));
    start();
    qelt_test::LogCapture logs("warn");
    send(job::Uninstall{DesiredState{}, "p", "gone.gguf", std::nullopt, "model uninstalled", client});
    auto outcome = next<event::JobOutcome>();
    next<event::EngineReports>();
    // The file was never there, which already is the state the job asks for, so it is no error.
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(control.request_count(), 1u);
    EXPECT_TRUE(logs.events().empty());  // 404 counts as reported
}

TEST_F(ReconcilerTest, RefusedUninstallReportIsOnlyAWarning) {
    control.on("POST", "/agent/dev%2F1/models/p/uninstalled", Reply::text("boom", 500));
    start();
    qelt_test::LogCapture logs("warn");
    send(job::Uninstall{DesiredState{}, "p", "gone.gguf", std::nullopt, "model uninstalled", client});
    // The uninstall counts as done whatever the control plane answers; its refusal appears in the
    // log alone.
    auto outcome = next<event::JobOutcome>();
    next<event::EngineReports>();
    EXPECT_EQ(outcome.error, std::nullopt);
    const auto warnings = logs.with_message("uninstalled report failed", kReconcilerTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("error"), "control api: 500 boom");
}

TEST_F(ReconcilerTest, UninstallNeverDeletesADirectoryOrAnythingOutsideModels) {
    fs::create_directories(root / "models" / "dir.gguf");
    qelt_test::write_bytes(root / "session.json", "{}");
    start();
    send(job::Uninstall{DesiredState{}, "p", "dir.gguf", std::string("c4"), "model uninstalled", client});
    auto outcome = next<event::JobOutcome>();
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->starts_with("io: ")) << *outcome.error;
    send(job::Uninstall{DesiredState{}, "p", "../session.json", std::string("c5"), "model uninstalled", client});
    // An engine report would make next() fail here, so the refused directory was not followed by
    // an apply.
    outcome = next<event::JobOutcome>();
    EXPECT_EQ(outcome.error, "invalid command: unsafe model_name: ../session.json");
    expect_quiet();  // no engine report: nothing was applied
    EXPECT_TRUE(fs::is_directory(root / "models" / "dir.gguf"));
    EXPECT_TRUE(fs::exists(root / "session.json"));
    EXPECT_EQ(llm->apply_count(), 0u);
    // A failed uninstall must not be reported to the control plane as done.
    EXPECT_EQ(control.request_count(), 0u);
}

TEST_F(ReconcilerTest, StopStopsEveryEngineInOrderAnswersAndDropsWhatIsQueued) {
    start();
    auto [reply, waiter] = StopReply::make(ctx.get_executor());
    // Queued before the loop runs: the stop comes first, the apply behind it never runs.
    ASSERT_TRUE(handle->jobs.offer(job::Stop{std::move(reply)}));
    // Calling offer() does not run ctx, so both jobs are in the channel before either is handled.
    ASSERT_TRUE(handle->jobs.offer(job::Apply{mixed_state(), "", std::nullopt, std::nullopt}));
    auto answered = await_for(ctx, waiter->wait());
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    EXPECT_EQ(*calls, (std::vector<std::string>{"llm:stop", "stt:stop", "classify:stop"}));
    EXPECT_EQ(llm->apply_count(), 0u);
    // The stopped loop closes the channel, so later jobs are refused instead of waiting for a
    // reader.
    EXPECT_FALSE(handle->jobs.channel()->is_open());
}

TEST_F(ReconcilerTest, EnginesAreStoppedTogetherSoASlowStopHoldsUpNoOther) {
    start();
    // The first engine's stop lasts until the last one's has begun: one after the other, it
    // would wait in vain.
    llm->stop_waits_for = cls;
    auto [reply, waiter] = StopReply::make(ctx.get_executor());
    ASSERT_TRUE(handle->jobs.offer(job::Stop{std::move(reply)}));
    auto answered = await_for(ctx, waiter->wait(), std::chrono::seconds(30));
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    // The fake notes this when its wait ran out, so zero such entries means that the stops
    // overlapped.
    EXPECT_EQ(std::count(calls->begin(), calls->end(), "llm:stop gave up"), 0);
    EXPECT_EQ(cls->stops, 1);
}

TEST_F(ReconcilerTest, DroppedJobSenderStopsTheEngines) {
    start();
    handle.reset();
    run_for(ctx, std::chrono::milliseconds(50));
    EXPECT_EQ(llm->stops, 1);
    EXPECT_EQ(cls->stops, 1);
}

TEST_F(ReconcilerTest, CoalescedSubmissionsApplyTheNewestState) {
    start();
    // Nothing runs ctx inside this loop, so all 50 submissions are made before the first can be
    // applied; only the last one carries a pipeline.
    for (int i = 0; i < 50; ++i) {
        DesiredState s = i < 49 ? DesiredState{} : served_llm_only();
        handle->jobs.submit_desired_state(s);
    }
    next<event::EngineReports>();
    auto outcome = next<event::JobOutcome>();
    EXPECT_EQ(outcome, (event::JobOutcome{std::nullopt, "", std::nullopt, std::nullopt}));
    ASSERT_GE(llm->apply_count(), 1u);
    EXPECT_EQ(llm->applied().back(), std::vector<std::string>{"served"});
    barrier();
    EXPECT_LE(llm->apply_count(), 2u);
}

class DownloadTest : public ReconcilerTest {
protected:
    // Takes the pipeline id already percent-encoded, so "p 1" is passed as p%201.
    std::string model_path(std::string_view pipeline) {
        return "/models/" + std::string(pipeline) + "/download/dev%2F1/agent";
    }
};

TEST_F(DownloadTest, DownloadStreamsTheModelWithProgressAndThenReportsItInstalled) {
    constexpr std::uint64_t size = 3 * 1024 * 1024;
    Reply body = Reply::generated(size);
    // The 3 MiB arrive in 48 pieces, which gives progress events room to show up between them.
    body.piece_size = 64 * 1024;
    control.on("GET", model_path("p%201"), body);
    start();
    DownloadRegistry downloads;
    // The registry belongs to the test: start() hands out the id and token, and the reconciler
    // returns the id in its events. Calling finish() is left to the receiver of those events.
    send(job::Download{downloads.start("p 1", "m.gguf", std::string("c1"), client)});

    std::vector<event::DownloadProgress> progress;
    std::optional<event::ModelInstalled> installed;
    while (!installed) {
        ReconcilerEvent e = next_event();
        if (auto* p = std::get_if<event::DownloadProgress>(&e)) {
            progress.push_back(*p);
        } else if (auto* done = std::get_if<event::ModelInstalled>(&e)) {
            installed = *done;
        } else {
            FAIL() << "unexpected event of index " << e.index();
        }
    }
    EXPECT_EQ(installed->command_id, "c1");
    EXPECT_TRUE(downloads.finish("p 1", installed->download_id));
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i].progress.bytes_done, progress[i - 1].progress.bytes_done);
    }
    EXPECT_EQ(progress.back().progress.total_bytes, size);
    EXPECT_EQ(qelt_test::read_bytes(root / "models" / "m.gguf"), qelt_test::generated_bytes(0, size));
    const auto requests = control.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer key-1");
}

TEST_F(DownloadTest, FileAlreadyInPlaceIsReusedButAnEmptyOneIsFetchedAgain) {
    control.on("GET", model_path("p2"), Reply::text("fresh weights"));
    qelt_test::write_bytes(root / "models" / "have.gguf", "weights");
    qelt_test::write_bytes(root / "models" / "empty.gguf", "");
    start();
    DownloadRegistry downloads;
    send(job::Download{downloads.start("p1", "have.gguf", std::nullopt, client)});
    // Being the very next event, the install came with no progress before it: nothing was
    // transferred.
    EXPECT_EQ(next<event::ModelInstalled>().pipeline_id, "p1");
    EXPECT_EQ(control.request_count(), 0u);

    send(job::Download{downloads.start("p2", "empty.gguf", std::nullopt, client)});
    for (;;) {
        ReconcilerEvent e = next_event();
        if (std::holds_alternative<event::DownloadProgress>(e)) continue;
        ASSERT_TRUE(std::holds_alternative<event::ModelInstalled>(e));
        break;
    }
    EXPECT_EQ(qelt_test::read_bytes(root / "models" / "empty.gguf"), "fresh weights");
}

TEST_F(DownloadTest, FailuresEndTheDownloadWithTheirText) {
    control.on("GET", model_path("denied"), Reply::text("not yours", 403));
    Reply no_length = Reply::text("abc");
    // Without a stated length a transfer cut short would look like a complete one, so the download
    // has to fail.
    no_length.no_length = true;
    control.on("GET", model_path("nolen"), no_length);
    start();
    DownloadRegistry downloads;
    send(job::Download{downloads.start("denied", "d.gguf", std::string("c1"), client)});
    auto ended = next<event::DownloadEnded>();
    // The body of a refused download, "not yours", is left out of the text, unlike that of a
    // refused uninstall report.
    EXPECT_EQ(ended.error, "control api: 403 ");
    EXPECT_EQ(ended.command_id, "c1");
    EXPECT_FALSE(ended.cancelled);

    send(job::Download{downloads.start("nolen", "n.gguf", std::nullopt, client)});
    ReconcilerEvent e = next_event();
    while (std::holds_alternative<event::DownloadProgress>(e)) e = next_event();
    ASSERT_TRUE(std::holds_alternative<event::DownloadEnded>(e));
    EXPECT_TRUE(std::get<event::DownloadEnded>(e).error.starts_with("no Content-Length to verify download size: "));
    EXPECT_FALSE(fs::exists(root / "models" / "n.gguf"));

    // A client without an identity cannot ask for a model; the download ends instead of waiting
    // for one.
    auto offline = qelt_core::control::new_shared_control_client(ctx.get_executor(), std::nullopt);
    send(job::Download{downloads.start("x", "x.gguf", std::nullopt, offline)});
    EXPECT_EQ(next<event::DownloadEnded>().error, "not onboarded");
}

TEST_F(DownloadTest, SecondDownloadCancelsTheFirstBeforeItStartsAndTheFirstEndIsIgnored) {
    constexpr std::uint64_t size = 2 * 1024 * 1024;
    Reply slow = Reply::generated(size);
    slow.piece_size = 16 * 1024;
    // At 16 KiB a piece, 2 MiB makes 128 pieces; with 20 ms each the first transfer needs some 2.5
    // s and is still running when it is replaced.
    slow.piece_delay = std::chrono::milliseconds(20);
    Reply fast = Reply::generated(size);
    control.on_sequence("GET", model_path("p"), {slow, fast});
    start();
    DownloadRegistry downloads;
    DownloadJob first = downloads.start("p", "m.gguf", std::string("c1"), client);
    // The id and token are kept aside because the job is moved away; the copied token still sees
    // the cancellation.
    const std::uint64_t first_id = first.download_id;
    CancelToken first_token = first.cancel;
    send(job::Download{std::move(first)});
    // Let the first one get going.
    for (;;) {
        ReconcilerEvent e = next_event();
        if (std::holds_alternative<event::DownloadProgress>(e)) break;
    }
    DownloadJob second = downloads.start("p", "m.gguf", std::string("c2"), client);
    EXPECT_TRUE(first_token.cancelled());
    const std::uint64_t second_id = second.download_id;
    send(job::Download{std::move(second)});

    std::optional<event::DownloadEnded> first_end;
    std::optional<event::ModelInstalled> second_end;
    while (!second_end) {
        ReconcilerEvent e = next_event();
        if (auto* ended = std::get_if<event::DownloadEnded>(&e)) {
            EXPECT_FALSE(second_end) << "the old transfer ended after the new one";
            first_end = *ended;
        } else if (auto* done = std::get_if<event::ModelInstalled>(&e)) {
            second_end = *done;
        }
    }
    // The loop stops at the second install, so the first end must have come before it. Both
    // transfers aim at m.gguf and may not overlap.
    ASSERT_TRUE(first_end);
    EXPECT_EQ(first_end->download_id, first_id);
    EXPECT_TRUE(first_end->cancelled);
    EXPECT_EQ(second_end->download_id, second_id);
    EXPECT_EQ(second_end->command_id, "c2");
    EXPECT_FALSE(downloads.finish("p", first_id));  // the replaced download's end is ignored
    EXPECT_TRUE(downloads.is_running("p"));
    EXPECT_TRUE(downloads.finish("p", second_id));
    EXPECT_EQ(qelt_test::read_bytes(root / "models" / "m.gguf"), qelt_test::generated_bytes(0, size));
}

TEST_F(DownloadTest, UnsafeModelNameNeverReachesTheDisk) {
    start();
    DownloadRegistry downloads;
    // The registry takes the name as it is; the reconciler refuses it before a request is made.
    send(job::Download{downloads.start("p", "../evil", std::nullopt, client)});
    auto ended = next<event::DownloadEnded>();
    EXPECT_EQ(ended.error, "invalid command: unsafe model_name: ../evil");
    EXPECT_EQ(control.request_count(), 0u);
}

}  // namespace
