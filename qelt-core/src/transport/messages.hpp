/*
 * Pairs each message struct with a constexpr json_declare overload that lists its JSON keys beside
 * pointers to the members they are taken from. The overloads differ only in their json::Tag
 * parameter and sit in the messages' own namespace, where argument-dependent lookup can find them
 * through the tag's template argument. bus_payload passes a message to json::append_json and
 * returns the finished text. A new field therefore needs two edits, the member and its line in the
 * declaration; with the member alone the code still compiles, and the field is missing from the
 * JSON.
 */
#pragma once

// The messages the agent publishes on the bus, and the model test result returned to the
// desktop pages. They are written only, always compact, one message per publication.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "routing/status_report.hpp"

namespace qelt_core::transport {

// The device's lifecycle state ("online" / "offline"); also the body that marks a device offline.
struct LifecycleMessage {
    std::string status;
    std::string agent_version;
};

// The answer to one control command.
struct CommandResult {
    // Plain text, so the compiler does not hold a caller to the two words, as it would with an
    // enumeration such as DeployStage.
    std::string status;  // "completed" or "failed"
    std::string output;
};

// The state of one deployed model; every absent member is left out.
struct ModelStatusMessage {
    // Absent and false say different things here: false reports that the model is not installed,
    // absent says nothing about it. Fill in only what is known.
    std::optional<bool> installed;
    std::optional<bool> running;
    std::optional<bool> serving;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> serving_pid;
    std::optional<std::uint16_t> serving_port;

    // Compares member by member. An absent optional equals only another absent one, so a message
    // with running = false differs from one where running was never set.
    bool operator==(const ModelStatusMessage&) const = default;
};

// The numeric values stay inside the program; the JSON carries the names paired with them in the
// declaration below.
enum class DeployStage : std::uint8_t { Downloading, Completed, Cancelled };

std::string_view deploy_stage_name(DeployStage stage);

// Progress of one model deployment.
struct DeployProgressMessage {
    DeployStage stage = DeployStage::Downloading;
    // Nothing here derives the percentage from bytes_done and total_bytes or checks it against
    // them, so whoever fills the message keeps the three in agreement.
    std::uint8_t progress_pct = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
};

// One metrics sample. The -1 sentinels are numbers; only a non-finite float becomes null.
struct MetricsSample {
    double timestamp = 0;
    float cpu_usage = 0;
    float ram_usage = 0;
    double ram_headroom_gb = 0;
    // Starting at -1 keeps a value nobody filled in apart from a real 0, which a full disk would
    // give.
    double storage_available_gb = -1;
    float temperature_celsius = -1;
    float gpu_usage = -1;
    float battery_percent = -1;
    std::optional<std::string> power;
    float tokens_per_second = 0;
    double ttft_ms = -1;
    std::optional<std::string> serving_model;
    std::optional<std::string> serving_pipeline_id;
    std::optional<std::string> serving_endpoint;
    std::optional<routing::RoutingStatusReport> routing;
};

// One result of a model: a classifier detection or a serving-usage report.
struct ModelResult {
    std::string model_id;
    std::string model_type;
    std::string sub_model_type;
    std::string model_output_type;
    // A string member, so structured output placed here travels as escaped text inside a JSON
    // string. model_output_metadata is a JSON value itself and keeps its structure.
    std::string model_output;
    float model_output_confidence = 0;
    // Both times are plain strings whose format the caller chooses, and the duration is a separate
    // number that is not computed from them.
    std::string model_output_start_time;
    std::string model_output_end_time;
    double model_output_duration = 0;
    json::Value model_output_metadata;
};

// One log line of the agent.
struct LogMessage {
    std::string message;
    std::string severity;  // "info", "warning" or "error"
    std::string category;
};

// The result of the desktop model test; returned to the page, never published.
struct ModelTestResult {
    double seconds = 0;
    // Absent when there is no rate to report, which a page can then tell from a measured rate of
    // 0.
    std::optional<double> tokens_per_second;
};

// ---- declarations ----------------------------------------------------------------------------

constexpr auto json_declare(json::Tag<LifecycleMessage>) {
    using json::required;
    // The quoted keys are what readers of the message depend on. A member can be renamed freely
    // while its key stays the same, but changing a key breaks those readers.
    return json::record<LifecycleMessage>("LifecycleMessage",
                                          required("status", &LifecycleMessage::status),
                                          required("agent_version", &LifecycleMessage::agent_version));
}

// The tag parameter has no name because only its type matters: it selects this overload and
// carries no data.
constexpr auto json_declare(json::Tag<CommandResult>) {
    using json::required;
    return json::record<CommandResult>("CommandResult",
                                       required("status", &CommandResult::status),
                                       required("output", &CommandResult::output));
}

constexpr auto json_declare(json::Tag<ModelStatusMessage>) {
    using M = ModelStatusMessage;
    // The member parameter is auto because the pointers have different types: optionals of bool,
    // of a 32-bit and of a 16-bit number. Passing each key through this helper also ensures that
    // none misses left_out_when_none. With only installed = true set, the message is
    // {"installed":true}.
    auto key = [](std::string_view name, auto member) { return json::optional(name, member).left_out_when_none(); };
    return json::record<M>("ModelStatusMessage",
                           key("installed", &M::installed),
                           key("running", &M::running),
                           key("serving", &M::serving),
                           key("pid", &M::pid),
                           key("serving_pid", &M::serving_pid),
                           key("serving_port", &M::serving_port));
}

constexpr auto json_declare(json::Tag<DeployStage>) {
    // Each stage is tied to its text explicitly, so reordering the enumerators leaves the JSON
    // unchanged. A new stage needs its own pair here.
    return json::unit_enum<DeployStage>("DeployStage", {{DeployStage::Downloading, "downloading"},
                                                        {DeployStage::Completed, "completed"},
                                                        {DeployStage::Cancelled, "cancelled"}});
}

constexpr auto json_declare(json::Tag<DeployProgressMessage>) {
    using json::required;
    using M = DeployProgressMessage;
    // The stage is written through the declaration of DeployStage above, so a default-built
    // message carries "downloading" and three zeros.
    return json::record<M>("DeployProgressMessage",
                           required("stage", &M::stage),
                           required("progress_pct", &M::progress_pct),
                           required("bytes_done", &M::bytes_done),
                           required("total_bytes", &M::total_bytes));
}

constexpr auto json_declare(json::Tag<MetricsSample>) {
    using json::required, json::optional;
    using M = MetricsSample;
    // Required keys are present in each sample, also when the value is still its -1 default. The
    // optional ones are declared without left_out_when_none, unlike those of ModelStatusMessage,
    // so do not expect the two messages to treat an absent value alike.
    return json::record<M>("MetricsSample",
                           required("timestamp", &M::timestamp),
                           required("cpu_usage", &M::cpu_usage),
                           required("ram_usage", &M::ram_usage),
                           required("ram_headroom_gb", &M::ram_headroom_gb),
                           required("storage_available_gb", &M::storage_available_gb),
                           required("temperature_celsius", &M::temperature_celsius),
                           required("gpu_usage", &M::gpu_usage),
                           required("battery_percent", &M::battery_percent),
                           optional("power", &M::power),
                           required("tokens_per_second", &M::tokens_per_second),
                           required("ttft_ms", &M::ttft_ms),
                           optional("serving_model", &M::serving_model),
                           optional("serving_pipeline_id", &M::serving_pipeline_id),
                           optional("serving_endpoint", &M::serving_endpoint),
                           optional("routing", &M::routing));
}

constexpr auto json_declare(json::Tag<ModelResult>) {
    using json::required;
    using M = ModelResult;
    // All ten keys are required, so a result that has no use for one of them, such as a sub type,
    // still sends it with the member's default.
    return json::record<M>("ModelResult",
                           required("model_id", &M::model_id),
                           required("model_type", &M::model_type),
                           required("sub_model_type", &M::sub_model_type),
                           required("model_output_type", &M::model_output_type),
                           required("model_output", &M::model_output),
                           required("model_output_confidence", &M::model_output_confidence),
                           required("model_output_start_time", &M::model_output_start_time),
                           required("model_output_end_time", &M::model_output_end_time),
                           required("model_output_duration", &M::model_output_duration),
                           required("model_output_metadata", &M::model_output_metadata));
}

constexpr auto json_declare(json::Tag<LogMessage>) {
    using json::required;
    return json::record<LogMessage>("LogMessage",
                                    required("message", &LogMessage::message),
                                    required("severity", &LogMessage::severity),
                                    required("category", &LogMessage::category));
}

constexpr auto json_declare(json::Tag<ModelTestResult>) {
    using json::required, json::optional;
    // The rate is declared optional to match its member; seconds is a plain double and has a value
    // in each result.
    return json::record<ModelTestResult>("ModelTestResult",
                                         required("seconds", &ModelTestResult::seconds),
                                         optional("tokens_per_second", &ModelTestResult::tokens_per_second));
}

// ---- writers ---------------------------------------------------------------------------------
// Each appends the message's compact JSON to `out`; a publisher starts from an empty buffer.

void write_lifecycle_message(const LifecycleMessage& message, std::string& out);
void write_command_result(const CommandResult& message, std::string& out);
void write_model_status_message(const ModelStatusMessage& message, std::string& out);
void write_deploy_progress_message(const DeployProgressMessage& message, std::string& out);
void write_metrics_sample(const MetricsSample& message, std::string& out);
void write_model_result(const ModelResult& message, std::string& out);
void write_log_message(const LogMessage& message, std::string& out);
void write_model_test_result(const ModelTestResult& message, std::string& out);

// The payload of one publication: the message's compact JSON in a buffer that starts at
// 128 bytes.
template <typename Message>
std::string bus_payload(const Message& message) {
    std::string out;
    // A starting capacity that spares short messages repeated growth, not a limit: a longer one,
    // such as a full MetricsSample, makes the string grow.
    out.reserve(128);
    // This call is all the template asks of Message, so a new message type with a json_declare
    // overload works here without further code.
    json::append_json(out, message, json::Layout::Compact);
    return out;
}

}  // namespace qelt_core::transport
