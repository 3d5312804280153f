/*
 * Follows log events into two outputs: a short list of recent problems and LogRecords offered to a
 * bus channel. Tables first check the helpers that pick a category, mask fields and strip source
 * locations. The fixture then passes events straight to a private HealthLayer, and later tests go
 * through the log facade and the process-wide functions. That process-wide state outlives a single
 * test, so tests using it clear the problem store first, remove their layer or empty the secret
 * set.
 */
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "foundation/log.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/health_layer.hpp"
#include "telemetry/secret_values.hpp"

namespace qlog = qelt_core::log;
using namespace qelt_core::telemetry;
using namespace qelt_core::status;
using qelt_test::FakeClock;

namespace {

// The clock comes before the layer that is built from it. The io_context only lends its executor
// to channels and is never run, because drain() takes buffered records directly.
struct LayerFixture : testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    HealthLayer layer{clock};

    // A fixed start in whole seconds makes the times stored with problems predictable.
    LayerFixture() { clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))); }

    void event(qlog::Level level, std::string_view target, std::string_view message,
               std::vector<qlog::Field> fields = {}) {
        layer.on_event(qlog::Event{level, target, message, fields});
    }

    // Takes what is buffered, oldest first, and stops when try_receive finds nothing, so it never
    // blocks. The handler runs inside the try_receive call, which is why out can be captured by
    // reference. Use it on an open channel, since the error code is not looked at.
    std::vector<LogRecord> drain(LogChannel& channel) {
        std::vector<LogRecord> out;
        while (channel.try_receive([&](boost::system::error_code, LogRecord r) { out.push_back(std::move(r)); })) {
        }
        return out;
    }
};

// Cuts the fake wall time to whole seconds, the unit in which a problem's time is stored.
std::uint64_t unix_now(const FakeClock& clock) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
}

}  // namespace

// The more specific prefix has to win: qelt_core::daemon::reconciler is deployment although
// qelt_core::daemon, which it also starts with, is execution. A target that matches no listed
// prefix falls back to system.
TEST(HealthLayerTables, CategoryOfTarget) {
    const std::pair<const char*, const char*> cases[] = {
        {"qelt_core::onboard::setup", "authentication"},
        {"qelt_core::update", "deployment"},
        {"qelt_core::daemon::reconciler", "deployment"},
        {"qelt_core::daemon::reconcilerx", "deployment"},  // a prefix of bytes, no "::" needed
        {"qelt_core::state::desired", "configuration"},
        {"qelt_core::engines::llm", "execution"},
        {"qelt_core::daemon", "execution"},
        {"qelt_core::daemon::metrics", "execution"},
        {"qelt_core::transport::zenoh", "health"},
        {"qelt_core::serve", "system"},
        {"qelt", "system"},
    };
    for (const auto& [target, category] : cases) EXPECT_EQ(classify_log_target(target), category) << target;
}

// Letter case is ignored and a prefix is allowed, so refresh_token and bus_Password are secret.
// Merely containing such a word is not enough: tokens and token_count stay readable, and so does a
// bare key, while api_key does not.
TEST(HealthLayerTables, SecretLookingFieldNames) {
    const std::pair<const char*, bool> cases[] = {
        {"token", true},         {"TOKEN", true},          {"refresh_token", true}, {"tokens", false},
        {"token_count", false},  {"password", true},       {"bus_Password", true},  {"passwd", true},
        {"client_secret", true}, {"api_key", true},        {"ApiKey", true},        {"credential", true},
        {"authorization", true}, {"bearer", true},         {"device_code", true},   {"key", false},
        {"error", false},        {"pipeline_id", false},
    };
    for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_field_name(name), secret) << name;
}

// The text is built up in place, one field per call. Ordinary fields are appended as name=value
// after a space, but message overwrites all that was there, so it has to be recorded first or the
// earlier fields are lost.
TEST(HealthLayerTables, FieldTextMasksSecretNamesAndMessageReplaces) {
    std::string text;
    record_log_field(text, "message", "bus up");
    record_log_field(text, "refresh_token", "abc");
    record_log_field(text, "tokens", "12");
    record_log_field(text, "Password", "hunter2");
    EXPECT_EQ(text, "bus up refresh_token=*** tokens=12 Password=***");
    record_log_field(text, "message", "again");
    EXPECT_EQ(text, "again");
    // The separating space is added only after existing text, so a record without a message does
    // not begin with a blank.
    std::string from_empty;
    record_log_field(from_empty, "a", "1");
    EXPECT_EQ(from_empty, "a=1");
}

// Only a location in the agent's own sources (".cpp:" or ".hpp:" and a line) is taken off; any
// other program's location is part of its message.
TEST(HealthLayerTables, OnlyALocationInTheAgentsOwnSourcesIsStripped) {
    // Only the part after the last " at " is examined, and at most one location is removed: "x at
    // y at z.cpp:9" becomes "x at y", while "x at y.cpp:3 at z.rs:9" stays whole because its last
    // part is a foreign source. When a location is removed, the blanks before " at " and at the
    // end of the line go with it.
    const std::pair<const char*, const char*> cases[] = {
        {"download failed at src/daemon/download.cpp:120  ", "download failed"},
        {"download failed  at src/x.hpp:1", "download failed"},
        {"x at a.rs:1", "x at a.rs:1"},
        {"download failed at src/daemon/mod.rs:120", "download failed at src/daemon/mod.rs:120"},
        {"met at noon", "met at noon"},
        {"a.cpp:1 at the end", "a.cpp:1 at the end"},  // the last " at " has no location after it
        {"x at y at z.cpp:9", "x at y"},
        {"x at y.cpp:3 at z.rs:9", "x at y.cpp:3 at z.rs:9"},  // only the rest after the last " at " counts
        {"engine crashed at qelt-core/src/engines/llm.cpp:42", "engine crashed"},
        {"bad record at src/json/json.hpp:7 ", "bad record"},
        {"met at table.cpp: noon", "met at table.cpp: noon"},  // no line number
        {"met at notes.txt:3", "met at notes.txt:3"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_source_location(in), out) << in;
}

TEST_F(LayerFixture, RepeatsRaiseTheCountAndKeepTheLatestTime) {
    event(qlog::Level::Warn, "qelt_core::daemon", "bus down");
    clock->advance(std::chrono::seconds(5));
    event(qlog::Level::Warn, "qelt_core::daemon", "bus down");
    clock->advance(std::chrono::seconds(5));
    event(qlog::Level::Warn, "qelt_core::daemon", "bus down");
    auto problems = layer.recent_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].count, 3u);
    // The clock moved 5 + 5 seconds after the first event, so the time belongs to the third event.
    EXPECT_EQ(problems[0].at, unix_now(*clock));
    EXPECT_EQ(problems[0].severity, Severity::Warning);

    layer.clear_recent_problems();
    event(qlog::Level::Warn, "qelt_core::daemon", "bus down");
    event(qlog::Level::Warn, "qelt_core::daemon", "disk low");
    event(qlog::Level::Warn, "qelt_core::daemon", "bus down");
    // Only a repeat of the newest problem is merged. The disk message came in between, so the
    // second "bus down" gets its own entry instead of raising the first one's count.
    EXPECT_EQ(layer.recent_problems().size(), 3u);
    // The same text at another severity is another problem.
    event(qlog::Level::Error, "qelt_core::daemon", "bus down");
    problems = layer.recent_problems();
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0].severity, Severity::Error);
}

TEST_F(LayerFixture, KeepsTheTwentyNewestNewestFirst) {
    // The number makes each text different, since equal texts in a row would merge into one entry.
    // With 21 problems and room for 20, "problem 1" is the one pushed out.
    for (int i = 1; i <= 21; ++i) event(qlog::Level::Error, "qelt_core::daemon", "problem " + std::to_string(i));
    const auto problems = layer.recent_problems();
    ASSERT_EQ(problems.size(), kRecentProblemLimit);
    EXPECT_EQ(problems.front().message, "problem 21");
    EXPECT_EQ(problems.back().message, "problem 2");
}

// Being an own target is stricter than matching a category: qeltx begins with the bytes of qelt
// but is rejected, while qelt::cli passes. The two outputs also differ in level: the info event
// reaches the channel but is not a problem, and the warning reaches both.
TEST_F(LayerFixture, OnlyOwnTargetsAtInfoAndAboveAreSeen) {
    auto channel = layer.install_log_channel(io.get_executor());
    ASSERT_TRUE(channel);
    event(qlog::Level::Error, "quorvane::ui", "window failed");
    event(qlog::Level::Error, "qeltx", "not ours");
    event(qlog::Level::Debug, "qelt_core::daemon", "too chatty");
    event(qlog::Level::Trace, "qelt_core::daemon", "too chatty");
    event(qlog::Level::Info, "qelt_core::state::desired", "desired state saved", {{"pipelines", "2"}});
    event(qlog::Level::Warn, "qelt::cli", "odd option");

    const auto records = drain(*channel);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (LogRecord{"desired state saved pipelines=2", "info", "configuration"}));
    EXPECT_EQ(records[1], (LogRecord{"odd option", "warning", "system"}));
    const auto problems = layer.recent_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, "odd option");
}

// The two outputs take different texts from one event: the channel record keeps the source
// location for whoever reads the log, and the strip is applied only to the problem entry.
TEST_F(LayerFixture, BusRecordKeepsTheLocationWhileTheProblemLosesIt) {
    auto channel = layer.install_log_channel(io.get_executor());
    event(qlog::Level::Error, "qelt_core::engines", "engine crashed at engines/llm.cpp:42");
    const auto records = drain(*channel);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "engine crashed at engines/llm.cpp:42");
    EXPECT_EQ(records[0].severity, "error");
    EXPECT_EQ(layer.recent_problems().at(0).message, "engine crashed");
}

TEST_F(LayerFixture, SessionSecretsAreMaskedByValueEverywhere) {
    auto channel = layer.install_log_channel(io.get_executor());
    layer.set_secret_values({"sk-live-123456", "bus-pass-xyz", ""});
    // The key in the message and the password inside the url value have no telling field name and
    // are found by their value. The api_key field is covered by its name as well. Only the
    // matching bytes are replaced, so the rest of the url stays readable.
    event(qlog::Level::Warn, "qelt_core::daemon", "command: DEPLOY with key sk-live-123456",
          {{"url", "tcp/router:7447?u=dev&p=bus-pass-xyz"}, {"api_key", "sk-live-123456"}});
    const auto records = drain(*channel);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "command: DEPLOY with key *** url=tcp/router:7447?u=dev&p=*** api_key=***");
    EXPECT_EQ(layer.recent_problems().at(0).message, records[0].message);

    // A reload replaces the set: the old secret is no longer special.
    layer.set_secret_values({"new-secret"});
    event(qlog::Level::Info, "qelt_core::daemon", "sk-live-123456 new-secret");
    EXPECT_EQ(drain(*channel).at(0).message, "sk-live-123456 ***");
}

TEST_F(LayerFixture, FullBusChannelDropsWithoutWaiting) {
    auto channel = layer.install_log_channel(io.get_executor());
    for (int i = 0; i < 300; ++i) event(qlog::Level::Info, "qelt_core::daemon", "line " + std::to_string(i));
    const auto records = drain(*channel);
    ASSERT_EQ(records.size(), kLogChannelCapacity);
    EXPECT_EQ(records.front().message, "line 0");
    EXPECT_EQ(records.back().message, "line 255");
    // The channel has room again.
    event(qlog::Level::Info, "qelt_core::daemon", "after");
    EXPECT_EQ(drain(*channel).size(), 1u);
}

TEST_F(LayerFixture, OneChannelAtATimeAndAClosedOneDrops) {
    auto channel = layer.install_log_channel(io.get_executor());
    ASSERT_TRUE(channel);
    // While a receiver holds the channel, a second request gets an empty result, so records are
    // never split between two readers.
    EXPECT_FALSE(layer.install_log_channel(io.get_executor()));
    // Recording a problem does not depend on the channel: with it closed, and then gone, the count
    // still goes from 1 to 2.
    channel->close();
    event(qlog::Level::Error, "qelt_core::daemon", "still recorded");
    EXPECT_EQ(layer.recent_problems().size(), 1u);
    channel.reset();  // the receiver gone: nothing left to offer to
    event(qlog::Level::Error, "qelt_core::daemon", "still recorded too");
    EXPECT_EQ(layer.recent_problems().size(), 2u);

    // A later receiver (the daemon started again) takes the slot and is offered records.
    auto again = layer.install_log_channel(io.get_executor());
    ASSERT_TRUE(again);
    event(qlog::Level::Info, "qelt_core::daemon", "forwarded again");
    const auto records = drain(*again);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "forwarded again");
}

// There is no backlog: an event from before the channel was installed is not replayed into it and
// survives only as a problem.
TEST_F(LayerFixture, NothingIsForwardedBeforeTheChannelExists) {
    event(qlog::Level::Warn, "qelt_core::daemon", "early");
    auto channel = layer.install_log_channel(io.get_executor());
    EXPECT_TRUE(drain(*channel).empty());
    EXPECT_EQ(layer.recent_problems().size(), 1u);
}

TEST(HealthLayerInstalled, SeesEventsThroughTheLogFacade) {
    auto layer = std::make_shared<HealthLayer>();
    qlog::add_layer(layer);
    qlog::warn("qelt_core::daemon", "through the facade", {qlog::field("bearer", "abc")});
    // Layers are registered for the whole process, so this one is taken out again before later
    // tests log. The shared pointer keeps it readable after removal.
    qlog::remove_layer(layer);
    const auto problems = layer->recent_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, "through the facade bearer=***");
}

TEST(HealthLayerInstalled, SessionSecretsNeverReachTheLogFile) {
    qelt_test::TempDir dir;
    const auto file = dir.path() / "agent.log";
    ASSERT_TRUE(qlog::init(qlog::Options{.console = false, .file = file}));
    qlog::set_filter("info");  // whatever QELT_LOG says
    install_health_layer();
    install_health_layer();  // once only
    // Sets the secrets for the whole process, so masking has to reach the log file too and not
    // just the health layer's outputs. The second one, zenoh-pw, is exactly eight bytes, the
    // shortest length that is masked by value.
    set_log_secret_values({"sk-abc-123", "zenoh-pw"});
    qlog::info("qelt_core::daemon", "command: UPDATE_AGENT_CONFIG key sk-abc-123",
               {qlog::field("endpoints", "tcp/r:7447 zenoh-pw")});
    EXPECT_EQ(log_secret_values(), (std::vector<std::string>{"sk-abc-123", "zenoh-pw"}));
    // Takes effect for the next event only: the line already written stays masked, and the one
    // below is written as it is.
    set_log_secret_values({});
    qlog::info("qelt_core::daemon", "after zenoh-pw");
    qlog::init(qlog::Options{});
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("command: UPDATE_AGENT_CONFIG key *** endpoints=tcp/r:7447 ***"), std::string::npos)
        << text.str();
    EXPECT_EQ(text.str().find("sk-abc-123"), std::string::npos);
    EXPECT_NE(text.str().find("after zenoh-pw"), std::string::npos);  // no longer a secret
}

TEST(HealthLayerInstalled, ProcessStoreIsEmptiedByClear) {
    // Earlier tests in the same process may have left problems in this store, and the expected
    // size of 1 needs it empty.
    clear_recent_problems();
    // The location is stripped before comparing, so this text equals the next one and both share
    // an entry with count 2.
    record_recent_problem(Severity::Error, "model download failed at src/x.cpp:3");
    record_recent_problem(Severity::Error, "model download failed");
    auto problems = recent_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].count, 2u);
    clear_recent_problems();
    EXPECT_TRUE(recent_problems().empty());
}

// The minimum length protects ordinary words: masking "k" by value would damage "knows". Seven
// bytes are left alone; eight are masked even inside a longer word, so 912345678 becomes 9***.
// When one secret begins another, the longer has to be replaced first, or secret-a-longer would
// end up as ***-longer.
TEST(SecretValueMasking, OnlySecretsOfEightBytesOrMoreAreMaskedByValue) {
    struct Case {
        std::vector<std::string> secrets;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {{"k"}, "Control no longer knows this device", "Control no longer knows this device"},
        {{"1234567"}, "key 1234567 in 91234567", "key 1234567 in 91234567"},
        {{"12345678"}, "key 12345678 in 912345678", "key *** in 9***"},
        {{"k", "bus-pass-xyz"}, "known bus-pass-xyz", "known ***"},
        {{"secret-a", "secret-a-longer"}, "secret-a-longer secret-a", "*** ***"},
        {{""}, "nothing to hide", "nothing to hide"},
    };
    for (const auto& c : cases) {
        // Masking changes the string in place, so the free function and the SecretValues object
        // each get their own copy, and both must give the same result.
        std::string text = c.text;
        qelt_core::telemetry::mask_secret_values(text, c.secrets);
        EXPECT_EQ(text, c.masked) << c.text;

        qelt_core::telemetry::SecretValues set;
        set.set(c.secrets);
        std::string through_set = c.text;
        set.mask(through_set);
        EXPECT_EQ(through_set, c.masked) << c.text;
    }
    // A short key is still masked where its field name gives it away.
    auto layer = std::make_shared<HealthLayer>();
    // One byte is too short to be masked by value, so the "k" in "knows" survives and the mask in
    // the result comes from the field name alone.
    layer->set_secret_values({"k"});
    qlog::add_layer(layer);
    qlog::warn("qelt_core::daemon", "Control no longer knows this device", {qlog::field("api_key", "k")});
    qlog::remove_layer(layer);
    EXPECT_EQ(layer->recent_problems().at(0).message, "Control no longer knows this device api_key=***");
}
