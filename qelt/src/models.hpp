#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/replies.hpp"
#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "json/value.hpp"

// The `models` command: the device's models as the running agent reports them, what the
// control plane offers, a deployment asked for (and followed with --wait), and a removal.
namespace quorvane {

// "language model" and "transcription" for the two runnable kinds; other kinds as they are.
std::string model_type_label(const std::string& model_type);

// One row per offered model: model_id, model_type, name, on_device, size_bytes.
std::vector<qelt_core::json::Value> models_json_rows(const std::vector<qelt_core::control::AvailableModel>& offered,
                                                     const std::vector<std::string>& installed_names);

// The text listing of the offered models: name column as wide as the longest name in bytes
// (filled by characters), the kind in 16, the size right-aligned in 9, the id, and the mark
// of a model this device holds installed.
std::string format_available_table(const std::vector<qelt_core::control::AvailableModel>& offered,
                                   const std::vector<std::string>& installed_names);

// How long --wait waits for a deployment to show up at all (once it is there it is followed
// without a limit), and how often it asks the agent.
struct DeployWaitTimings {
    std::chrono::seconds arrival_limit{120};
    std::chrono::seconds poll_pause{2};
};

boost::asio::awaitable<qelt_core::Status> run_models_list(std::filesystem::path root, bool json, std::ostream& out);
boost::asio::awaitable<qelt_core::Status> run_models_available(std::filesystem::path root, bool json,
                                                               std::ostream& out);
boost::asio::awaitable<qelt_core::Status> run_models_deploy(std::filesystem::path root, std::string model, bool wait,
                                                            std::ostream& out);
boost::asio::awaitable<qelt_core::Status> run_models_remove(std::filesystem::path root, std::string model,
                                                            std::ostream& out);

// Follows the model with this file name in the agent's status until it is installed, its
// download stopped without a retry, or it never arrived; prints each new state line and what
// it is waiting for.
boost::asio::awaitable<qelt_core::Status> wait_for_deploy(std::filesystem::path root, std::string file_name,
                                                          std::ostream& out, qelt_core::Clock& clock,
                                                          DeployWaitTimings timings = {});

}  // namespace quorvane
