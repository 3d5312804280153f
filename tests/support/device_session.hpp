#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "status/status_record.hpp"
#include "support/fake_control_plane.hpp"

namespace qelt_test {

// An enrolled device for the command-line tests: its session under `root`, with the control
// plane at `api_base` and a bus on loopback that nothing listens to.
qelt_core::Status save_device_session(const std::filesystem::path& root, const std::string& api_base,
                                      const std::string& device_id = "dev-1", const std::string& key = "key-1");

// The control plane offers the device `dev-1` these models (a JSON array of the catalogue's
// entries) and accepts a deploy request for each of `deployable`.
void offer_models(FakeControlPlane& plane, const std::string& models_json, const std::vector<std::string>& deployable);

// The control socket's reply line to Status from an agent that lists these models.
std::string agent_status_reply(std::vector<qelt_core::status::ModelView> models);

}  // namespace qelt_test
