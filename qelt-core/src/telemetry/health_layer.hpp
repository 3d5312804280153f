#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "status/health.hpp"
#include "telemetry/secret_values.hpp"

// The log layer that turns the agent's own warnings and errors into the recent problems of
// the health report, and its info, warning and error events into log records for the bus.
//
// Use:
//   - the program entry calls install_health_layer() once logging is set up (idempotent);
//   - the daemon registers the session's secrets with set_log_secret_values({api_key,
//     password}) whenever it loads a session, so that no bus record or problem carries them;
//   - the main loop takes the bus channel once with install_log_channel(executor) and reads
//     LogRecord values from it; the status refresh reads recent_problems().
// Everything here is safe to call from any thread; logging never waits on the main loop.
namespace qelt_core::telemetry {

inline constexpr std::size_t kRecentProblemLimit = 20;
inline constexpr std::size_t kLogChannelCapacity = 256;

// One log event for the bus: written as a LogMessage with the same three keys.
struct LogRecord {
    std::string message;
    std::string severity;  // "error", "warning" or "info"
    std::string category;  // see classify_log_target

    bool operator==(const LogRecord&) const = default;
};

// Bounded (kLogChannelCapacity); the layer offers records with try_send and drops them when
// it is full or closed. The receiver calls async_receive; closing it stops the offers.
using LogChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LogRecord)>;

// The bus category of an event's target, by the first matching prefix: "authentication",
// "deployment", "configuration", "execution", "health", else "system".
std::string_view classify_log_target(std::string_view target);

// Whether a field's value must never be shown: the name (ASCII case ignored) is "token",
// ends in "_token" or contains password, passwd, secret, api_key, apikey, credential,
// authorization, bearer or device_code.
bool is_secret_field_name(std::string_view name);

// Extends an event's text by one field: "message" replaces the text; any other field adds
// " name=value", or " name=***" for a secret-looking name.
void record_log_field(std::string& text, std::string_view name, std::string_view value);

// A message without a trailing location in this program's own sources: " at …" whose rest
// names "<file>.cpp:<line>" or "<file>.hpp:<line>".
std::string strip_source_location(std::string_view message);

// Whether the layer looks at events of this target: "qelt", "qelt::…", "qelt_core",
// "qelt_core::…".
bool is_own_target(std::string_view target);

// The 20 newest problems, newest first; a repeat of the newest raises its count.
class ProblemStore {
public:
    void record(status::Severity severity, std::string_view message, std::uint64_t now_unix);
    std::vector<status::Problem> recent() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<status::Problem> problems_;  // newest first
};

class HealthLayer final : public log::Layer {
public:
    explicit HealthLayer(std::shared_ptr<Clock> clock = system_clock());

    void on_event(const log::Event& event) override;

    std::vector<status::Problem> recent_problems() const { return problems_.recent(); }
    void clear_recent_problems() { problems_.clear(); }
    void record_recent_problem(status::Severity severity, std::string_view message);

    // Creates the bus channel on `executor` and answers its receiving end; while that end is
    // held, every later call answers nullptr and changes nothing.
    std::shared_ptr<LogChannel> install_log_channel(const boost::asio::any_io_executor& executor);

    // Secrets masked by value in every record and problem from now on; replaces the set.
    void set_secret_values(std::vector<std::string> values) { secrets_.set(std::move(values)); }
    const SecretValues& secret_values() const { return secrets_; }

private:
    std::shared_ptr<Clock> clock_;
    ProblemStore problems_;
    SecretValues secrets_;
    std::mutex slot_mutex_;
    std::weak_ptr<LogChannel> slot_;
};

// ---- the process's one layer -------------------------------------------------------------

// The process-wide layer (made on first use). install_health_layer adds it to the log once
// and masks the registered secret values in the console and file lines as well.
const std::shared_ptr<HealthLayer>& process_health_layer();
void install_health_layer();

std::vector<status::Problem> recent_problems();
void clear_recent_problems();
void record_recent_problem(status::Severity severity, std::string_view message);
std::shared_ptr<LogChannel> install_log_channel(const boost::asio::any_io_executor& executor);
void set_log_secret_values(std::vector<std::string> values);
// The secrets registered with set_log_secret_values (for the diagnostics report).
std::vector<std::string> log_secret_values();

}  // namespace qelt_core::telemetry
