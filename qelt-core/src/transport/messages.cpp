/*
 * Turns the program's outgoing message types into JSON text. The writers share one template, so
 * the layout is chosen in a single place and they cannot drift apart.
 */
#include "transport/messages.hpp"

namespace qelt_core::transport {

std::string_view deploy_stage_name(DeployStage stage) {
    switch (stage) {
        case DeployStage::Downloading: return "downloading";
        case DeployStage::Completed: return "completed";
        case DeployStage::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; the
    // caller still gets a valid name.
    return "downloading";
}

namespace {
template <typename Message>
void append_compact(const Message& message, std::string& out) {
    json::append_json(out, message, json::Layout::Compact);
}
}  // namespace

// These plain functions give other sources something to link against, since the template above is
// private to this one.
void write_lifecycle_message(const LifecycleMessage& m, std::string& out) { append_compact(m, out); }
void write_command_result(const CommandResult& m, std::string& out) { append_compact(m, out); }
void write_model_status_message(const ModelStatusMessage& m, std::string& out) { append_compact(m, out); }
void write_deploy_progress_message(const DeployProgressMessage& m, std::string& out) { append_compact(m, out); }
void write_metrics_sample(const MetricsSample& m, std::string& out) { append_compact(m, out); }
void write_model_result(const ModelResult& m, std::string& out) { append_compact(m, out); }
void write_log_message(const LogMessage& m, std::string& out) { append_compact(m, out); }
void write_model_test_result(const ModelTestResult& m, std::string& out) { append_compact(m, out); }

}  // namespace qelt_core::transport
