/*
 * Turns log events into masked text and passes it on in two ways: warnings and errors go into a
 * short list of recent problems, and info, warning and error records are offered to a bounded
 * channel. Secrets are masked twice before anything is stored or sent, first by field name while
 * the text is put together, then by registered value over the finished text. The channel is
 * referenced only weakly, so records flow just as long as a receiver holds it. The free functions
 * at the end act on one layer shared by the whole process.
 */
#include "telemetry/health_layer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace qelt_core::telemetry {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The "::" check stops a longer name from passing as its root: "qelt::bus" belongs to "qelt",
// while "qelt_core" does not, which is why is_own_target asks about both roots.
bool has_prefix_or_is(std::string_view target, std::string_view root) {
    if (!target.starts_with(root)) return false;
    return target.size() == root.size() || target.substr(root.size()).starts_with("::");
}

std::uint64_t unix_seconds(const Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    // A clock set before 1970 gives 0; cast to unsigned, a negative count would become a huge
    // time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string_view classify_log_target(std::string_view target) {
    struct Rule {
        std::string_view prefix;
        std::string_view category;
    };
    // The first match wins, so the reconciler row must stay above "qelt_core::daemon", or its
    // events would be classed as "execution".
    static constexpr std::array<Rule, 7> kRules{{
        {"qelt_core::onboard", "authentication"},
        {"qelt_core::update", "deployment"},
        {"qelt_core::daemon::reconciler", "deployment"},
        {"qelt_core::state", "configuration"},
        {"qelt_core::engines", "execution"},
        {"qelt_core::daemon", "execution"},
        {"qelt_core::transport", "health"},
    }};
    for (const auto& rule : kRules)
        if (target.starts_with(rule.prefix)) return rule.category;
    return "system";
}

bool is_secret_field_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    // "token" counts only as the whole name or an ending, so "token_count" stays readable, whereas
    // the words below match anywhere, as in "old_password_hash".
    if (lower == "token" || lower.ends_with("_token")) return true;
    static constexpr std::array<std::string_view, 9> kWords{"password",   "passwd",        "secret",
                                                            "api_key",    "apikey",        "credential",
                                                            "authorization", "bearer",     "device_code"};
    return std::ranges::any_of(kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

void record_log_field(std::string& text, std::string_view name, std::string_view value) {
    // Replaces whatever has been gathered so far, so earlier fields are lost. Other fields append:
    // "failed" with code 7 becomes "failed code=7".
    if (name == "message") {
        text.assign(value);
        return;
    }
    if (!text.empty()) text += ' ';
    text += name;
    text += '=';
    if (is_secret_field_name(name)) text += kMaskedValue;
    else text += value;
}

// Whether `text` names a line of this program's own sources: "<path>.cpp:<line>" or
// ".hpp:<line>". Another program's location ("engine.rs:12", "main.go:7") is part of what
// that program said and stays in the message.
bool names_source_line(std::string_view text) {
    for (std::string_view extension : {".cpp:", ".hpp:"}) {
        // A hit without a digit behind it does not end the search: in "a.cpp: see b.cpp:12" the
        // second one decides.
        for (auto at = text.find(extension); at != std::string_view::npos; at = text.find(extension, at + 1)) {
            const auto digit = at + extension.size();
            if (digit < text.size() && text[digit] >= '0' && text[digit] <= '9') return true;
        }
    }
    return false;
}

std::string strip_source_location(std::string_view message) {
    // Only the last " at " is tried: "lost at start at bus.cpp:40" becomes "lost at start", and
    // "lost at start" is returned whole.
    const auto at = message.rfind(" at ");
    if (at == std::string_view::npos || !names_source_line(message.substr(at + 4))) return std::string(message);
    std::string_view kept = message.substr(0, at);
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\n' || kept.back() == '\r'))
        kept.remove_suffix(1);
    return std::string(kept);
}

bool is_own_target(std::string_view target) {
    return has_prefix_or_is(target, "qelt") || has_prefix_or_is(target, "qelt_core");
}

void ProblemStore::record(status::Severity severity, std::string_view message, std::uint64_t now_unix) {
    // Stripped before the comparison, so the same failure reported from two source lines counts as
    // one problem.
    std::string stripped = strip_source_location(message);
    std::lock_guard lock(mutex_);
    if (!problems_.empty()) {
        status::Problem& newest = problems_.front();
        // Only the newest entry is compared: A, A, B gives two entries, but A, B, A gives three.
        if (newest.severity == severity && newest.message == stripped) {
            newest.at = now_unix;
            // The count stops at its maximum instead of wrapping round to 0.
            if (newest.count < std::numeric_limits<std::uint32_t>::max()) ++newest.count;
            return;
        }
    }
    problems_.insert(problems_.begin(), status::Problem{now_unix, severity, std::move(stripped), 1});
    // Cuts from the back, where the oldest entry is.
    if (problems_.size() > kRecentProblemLimit) problems_.resize(kRecentProblemLimit);
}

std::vector<status::Problem> ProblemStore::recent() const {
    // The copy is made under the lock, so the caller can walk it while other threads record.
    std::lock_guard lock(mutex_);
    return problems_;
}

void ProblemStore::clear() {
    std::lock_guard lock(mutex_);
    problems_.clear();
}

HealthLayer::HealthLayer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// Goes straight to the problem list: no log line and no channel record comes from it.
void HealthLayer::record_recent_problem(status::Severity severity, std::string_view message) {
    std::string masked(message);
    secrets_.mask(masked);
    problems_.record(severity, masked, unix_seconds(*clock_));
}

void HealthLayer::on_event(const log::Event& event) {
    const char* severity = nullptr;
    switch (event.level) {
        case log::Level::Info: severity = "info"; break;
        case log::Level::Warn: severity = "warning"; break;
        case log::Level::Error: severity = "error"; break;
        default: return;
    }
    if (!is_own_target(event.target)) return;

    std::string text(event.message);
    for (const auto& f : event.fields) record_log_field(text, f.name, f.value);
    // Runs after the fields are added, so a secret under a harmless field name is caught too.
    secrets_.mask(text);

    if (event.level == log::Level::Warn) problems_.record(status::Severity::Warning, text, unix_seconds(*clock_));
    else if (event.level == log::Level::Error) problems_.record(status::Severity::Error, text, unix_seconds(*clock_));

    std::shared_ptr<LogChannel> channel;
    {
        // The lock covers only the upgrade to a shared pointer, which then keeps the channel alive
        // through the send even if the receiver lets go meanwhile.
        std::lock_guard lock(slot_mutex_);
        channel = slot_.lock();
    }
    if (!channel) return;
    // Never waits: a full or closed channel drops the record.
    channel->try_send(boost::system::error_code{},
                      LogRecord{std::move(text), severity, std::string(classify_log_target(event.target))});
}

std::shared_ptr<LogChannel> HealthLayer::install_log_channel(const boost::asio::any_io_executor& executor) {
    // Check and store share one lock, so two callers at once cannot both be given a channel.
    std::lock_guard lock(slot_mutex_);
    // One receiver at a time: a daemon started again in the same process, once the first
    // has let its channel go, forwards its own records.
    if (!slot_.expired()) return nullptr;
    auto channel = std::make_shared<LogChannel>(executor, kLogChannelCapacity);
    // The caller's pointer is the owning one. A channel that is closed but still held keeps the
    // slot taken.
    slot_ = channel;
    return channel;
}

const std::shared_ptr<HealthLayer>& process_health_layer() {
    static const std::shared_ptr<HealthLayer> layer = std::make_shared<HealthLayer>();
    return layer;
}

void install_health_layer() {
    static std::once_flag once;
    std::call_once(once, [] {
        log::add_layer(process_health_layer());
        // The console and the log files never show the session's secrets either.
        log::set_line_masker(std::make_shared<const log::LineMasker>(
            [](std::string& line) { process_health_layer()->secret_values().mask(line); }));
    });
}

// These forwarders also work before install_health_layer, since the first use creates the layer;
// until then it just gets no log events.
std::vector<status::Problem> recent_problems() { return process_health_layer()->recent_problems(); }
void clear_recent_problems() { process_health_layer()->clear_recent_problems(); }
void record_recent_problem(status::Severity severity, std::string_view message) {
    process_health_layer()->record_recent_problem(severity, message);
}
std::shared_ptr<LogChannel> install_log_channel(const boost::asio::any_io_executor& executor) {
    return process_health_layer()->install_log_channel(executor);
}
void set_log_secret_values(std::vector<std::string> values) {
    process_health_layer()->set_secret_values(std::move(values));
}
std::vector<std::string> log_secret_values() { return process_health_layer()->secret_values().values(); }

}  // namespace qelt_core::telemetry
